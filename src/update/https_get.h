// Fetching one URL with libcurl for the updater: https only (plain http in test builds),
// redirects only to the same schemes, a cap on the body, and time-outs that give up on a
// dead server but not on a slow line.
//
// curl_global_init must have run before the first call (Updater::create does it).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/result.h"

namespace qv {

struct UrlParts {
  std::string scheme;
  std::string path;
};

// The scheme and path of an absolute URL with a host, as libcurl reads it; none otherwise.
std::optional<UrlParts> parse_url(const std::string& url);

bool scheme_allowed(const UrlParts& url, bool allow_http);

struct Fetched {
  long status = 0;  // >= 400: the server refused, and `body` is empty
  std::string body;
};

// GETs `url`, following redirects only to the allowed schemes. Transport failures are
// errors; an HTTP error status is a result, so that each caller words it its own way.
// A body over `limit` bytes is an error. `whole_transfer_timeout` bounds the whole
// transfer (small files); otherwise only a stalled one is given up.
Result<Fetched> http_get(const std::string& url, bool allow_http, std::size_t limit,
                         bool whole_transfer_timeout);

}  // namespace qv
