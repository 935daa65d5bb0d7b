/*
 * Reads the scheme and path out of a URL and fetches a URL into memory, both through libcurl.
 * http_get configures a fresh easy handle, and libcurl passes each piece of the body to
 * write_body, which appends it to the result through a Sink on http_get's stack. The Sink also
 * carries back why a transfer was cut short, since libcurl itself reports just a failed write. The
 * outcome is then sorted into an HTTP error status, an oversized body, a transport error or
 * success.
 */
#include "update/https_get.h"

#include <curl/curl.h>

#include <memory>

namespace qv {
namespace {

struct Sink {
  std::string* body;
  std::size_t limit;
  bool too_large = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t bytes = size * count;
  // A body of exactly the limit passes: with a limit of 10 and 8 bytes held, 2 more fit, while 3
  // abort and none of them is kept.
  if (sink->body->size() + bytes > sink->limit) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body->append(data, bytes);
  return bytes;
}

}  // namespace

std::optional<UrlParts> parse_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(handle.get(), which, &text, 0) != CURLUE_OK) return std::nullopt;
    // The text belongs to libcurl's allocator, so it is copied and then released with curl_free.
    std::string copy(text);
    curl_free(text);
    return copy;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  auto path = part(CURLUPART_PATH);
  if (!scheme || !host || host->empty() || !path) return std::nullopt;
  return UrlParts{*scheme, *path};
}

bool scheme_allowed(const UrlParts& url, bool allow_http) {
  return url.scheme == "https" || (allow_http && url.scheme == "http");
}

Result<Fetched> http_get(const std::string& url, bool allow_http, std::size_t limit,
                         bool whole_transfer_timeout) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("the HTTP client could not be initialised");
  Fetched fetched;
  Sink sink{&fetched.body, limit};
  char error_text[CURL_ERROR_SIZE] = {};
  const char* protocols = allow_http ? "http,https" : "https";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for DNS time-outs
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  if (whole_transfer_timeout) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  } else {
    // A package may be large on a slow line: give up on a stalled transfer, not a slow one.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  }
  curl_easy_setopt(c, CURLOPT_USERAGENT, "qv-studio-updater");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  CURLcode code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &fetched.status);
  // CURLOPT_FAILONERROR turns a status of 400 or more into this code; the caller gets the status
  // in a successful result.
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    fetched.body.clear();
    return fetched;
  }
  // Tested before the general code check, because the abort in write_body arrives as a write error
  // that would not mention the limit.
  if (sink.too_large) {
    return fail("the response is larger than " + std::to_string(limit) + " bytes");
  }
  if (code != CURLE_OK) return fail(error_text[0] != '\0' ? error_text : curl_easy_strerror(code));
  return fetched;
}

}  // namespace qv
