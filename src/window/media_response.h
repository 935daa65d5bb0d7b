// What the loopback media server answers to one request: the response head, and the bytes
// of the file that follow it. The rules of what is served are here, apart from the sockets
// (media_server.cc): the request must name this server, the per-launch secret and a media
// file; a Range header picks the bytes; only the page's origin gets a CORS allow header. An
// error answer ends the connection: after a request we did not understand we cannot be
// sure where the next one starts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "os/unique_fd.h"

namespace qv {

struct MediaAnswer {
  std::string head;               // the status line and the headers, through the empty line
  UniqueFd file{};                // the file the body is read from, when there is a body
  std::uint64_t offset = 0;       // where in `file` the body starts
  std::uint64_t body_length = 0;  // 0: no body follows the head
  bool keep_alive = false;        // false: the connection closes after the answer
};

// Where the server answers: the prefix of every URL it serves, "/<secret>/"; its port,
// which the Host header must name; and the one origin that gets a CORS allow header.
struct MediaSite {
  std::string_view prefix;
  std::uint16_t port = 0;
  std::string_view page_origin;
};

// The answer to a request head, `head` without its final empty line.
MediaAnswer answer_request(std::string_view head, const MediaSite& site);

// An answer of the error `status` with no body, `extra_headers` ("Allow: GET, HEAD\r\n")
// after its status line, that ends the connection.
MediaAnswer error_answer(int status, std::string_view extra_headers = {});

}  // namespace qv
