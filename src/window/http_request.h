// Reading the requests the loopback media server answers: the request head, a Range
// header against a file's size, the Host header, and the file a request target names.
// Text in, answers out: no sockets, files or clocks, so every rule can be checked on its
// own and the server keeps only the I/O.
//
// Strict where leniency lets a request be read two ways (smuggling): a header name must be
// a bare token, a repeated Host is refused, and any sign of a body is reported so that the
// server can refuse it instead of guessing where the next request starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The parts of a request head the server acts on. The views point into the head text.
struct HttpRequest {
  std::string_view method;
  std::string_view target;
  bool http10 = false;
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  bool origin_repeated = false;
  std::optional<std::string_view> range;
  bool range_repeated = false;
  bool connection_close = false;
  bool connection_keep_alive = false;
  bool has_body = false;

  bool keeps_alive() const { return !connection_close && (!http10 || connection_keep_alive); }
};

// The request head without its final empty line; nullopt when it is malformed.
std::optional<HttpRequest> parse_request_head(std::string_view head);

enum class RangeKind { whole, part, unsatisfiable };

struct RangeAnswer {
  RangeKind kind = RangeKind::whole;
  std::uint64_t first = 0;  // of a part: its first and last byte, both within the file
  std::uint64_t last = 0;
};

// What a Range header asks of a file of `size` bytes. Only a single range is served; HTTP
// lets us ignore anything else, a list of ranges included, and send the whole file.
RangeAnswer resolve_range(std::string_view header, std::uint64_t size);

// Whether a Host header names this server: 127.0.0.1 or localhost, with exactly `port`.
// A page that rebinds its own host name to 127.0.0.1 still sends that name.
bool is_loopback_host(std::optional<std::string_view> host, std::uint16_t port);

// The absolute path ("/" + the decoded rest) a target "<prefix><percent-encoded path>"
// names, the query ignored; nullopt for any other target or a malformed escape. The
// prefix is compared in constant time, so response timing does not leak how much of a
// guessed secret was right.
std::optional<std::string> request_file_path(std::string_view target, std::string_view prefix);

}  // namespace qv
