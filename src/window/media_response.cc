#include "window/media_response.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "media/media_file.h"
#include "media/media_types.h"
#include "window/http_request.h"

namespace qv {
namespace {

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 416:
      return "Range Not Satisfiable";
  }
  return "Error";
}

std::string status_line(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
}

MediaAnswer file_answer(const HttpRequest& request, const std::string& path,
                        std::string_view page_origin) {
  // Media files only: the page has no business reading documents, keys or the web view's
  // own stores, whatever script runs in it.
  auto real = resolve_media_file(path);
  if (!real) return error_answer(404);
  // Opening the resolved path without following a final link keeps the file served the
  // one whose name was checked.
  struct stat info;
  UniqueFd file(::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return error_answer(404);
  }
  auto size = static_cast<std::uint64_t>(info.st_size);

  RangeAnswer range;
  if (request.range && !request.range_repeated) range = resolve_range(*request.range, size);
  int status = range.kind == RangeKind::part            ? 206
               : range.kind == RangeKind::unsatisfiable ? 416
                                                        : 200;
  std::uint64_t first = range.kind == RangeKind::part ? range.first : 0;
  std::uint64_t length = range.kind == RangeKind::part ? range.last - range.first + 1
                         : status == 200               ? size
                                                       : 0;
  bool keep_alive = status != 416 && request.keeps_alive();

  std::string head = status_line(status);
  head += "Content-Type: " + std::string(*media_mime_type(path)) + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  if (status == 206) {
    head += "Content-Range: bytes " + std::to_string(range.first) + "-" +
            std::to_string(range.last) + "/" + std::to_string(size) + "\r\n";
  } else if (status == 416) {
    head += "Content-Range: bytes */" + std::to_string(size) + "\r\n";
  }
  head += "Accept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n";
  if (request.origin && !request.origin_repeated && *request.origin == page_origin) {
    head += "Access-Control-Allow-Origin: " + std::string(page_origin) + "\r\nVary: Origin\r\n";
  }
  if (!keep_alive) {
    head += "Connection: close\r\n";
  } else if (request.http10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";

  MediaAnswer answer{.head = std::move(head), .keep_alive = keep_alive};
  if (request.method == "GET" && length > 0) {
    answer.file = std::move(file);
    answer.offset = first;
    answer.body_length = length;
  }
  return answer;
}

}  // namespace

MediaAnswer answer_request(std::string_view head, const MediaSite& site) {
  auto request = parse_request_head(head);
  if (!request) return error_answer(400);
  // A page that rebinds its own host name to 127.0.0.1 still sends that name here.
  if (!is_loopback_host(request->host, site.port)) return error_answer(403);
  if (request->method != "GET" && request->method != "HEAD") {
    return error_answer(405, "Allow: GET, HEAD\r\n");
  }
  // Nothing we serve takes a body, and skipping one is a chance to misread where the next
  // request starts.
  if (request->has_body) return error_answer(400);
  // Any target but "/<secret>/<path>" is answered exactly like a missing file, so that a
  // wrong secret reveals nothing.
  auto path = request_file_path(request->target, site.prefix);
  if (!path) return error_answer(404);
  return file_answer(*request, *path, site.page_origin);
}

MediaAnswer error_answer(int status, std::string_view extra_headers) {
  return {.head = status_line(status) + std::string(extra_headers) +
                  "Content-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"};
}

}  // namespace qv
