/*
 * Reads request text in three stages that answer_request runs in order: the head is parsed, its
 * Host is checked, and the target is turned into a file path; the Range header is resolved later,
 * once the file's size is known. Parsing works by shrinking string views from the front, so
 * nothing is copied until the path is decoded. The request's views therefore last only as long as
 * the head text they were cut from. No state is kept between calls.
 */
#include "window/http_request.h"

#include <algorithm>
#include <cstdint>

#include "base/text.h"
#include "media/media_types.h"

namespace qv {
namespace {

bool is_token_char(char c) {
  return is_ascii_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

bool is_control(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// HTTP's optional whitespace around values: spaces and tabs only.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Splits off the text before `separator`; the whole text when it does not occur.
std::string_view take_until(std::string_view& text, std::string_view separator) {
  std::size_t at = text.find(separator);
  std::string_view head = text.substr(0, at);
  // The separator itself is dropped. When it is missing the rest becomes empty, which is what ends
  // the loops that call this repeatedly.
  text = at == std::string_view::npos ? std::string_view() : text.substr(at + separator.size());
  return head;
}

// Digits only; a number too large for 64 bits saturates, which every caller treats as
// "beyond the end of any file".
std::optional<std::uint64_t> parse_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // The test comes before the multiplication, so nothing wraps. Once saturated, the value stays
    // at the maximum for all later digits.
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<HttpRequest> parse_request_head(std::string_view head) {
  HttpRequest request;
  std::string_view line = take_until(head, "\r\n");
  request.method = take_until(line, " ");
  request.target = take_until(line, " ");
  std::string_view version = line;
  // A doubled space after the method gives an empty target and is refused here; an extra space
  // later ends up in `version` and fails that comparison.
  if (!is_token(request.method) || request.target.empty()) return std::nullopt;
  for (char c : request.target) {
    if (is_control(c) || c == ' ') return std::nullopt;
  }
  if (version == "HTTP/1.0") {
    request.http10 = true;
  } else if (version != "HTTP/1.1") {
    return std::nullopt;
  }

  while (!head.empty()) {
    line = take_until(head, "\r\n");
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // A name must be a bare token: whitespace before the colon or a folded line is how
    // requests are smuggled past other parsers.
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    if (!is_token(name)) return std::nullopt;
    // Lines are split at CRLF only, so a lone CR or LF can still be inside a value; it is refused
    // here.
    for (char c : value) {
      if (is_control(c) && c != '\t') return std::nullopt;
    }
    if (equals_ascii_nocase(name, "host")) {
      if (request.host) return std::nullopt;
      request.host = value;
    } else if (equals_ascii_nocase(name, "origin")) {
      // Stays true from the second occurrence on, while the value kept is the last one.
      request.origin_repeated = request.origin.has_value();
      request.origin = value;
    } else if (equals_ascii_nocase(name, "range")) {
      request.range_repeated = request.range.has_value();
      request.range = value;
    } else if (equals_ascii_nocase(name, "connection")) {
      while (!value.empty()) {
        std::string_view option = trim(take_until(value, ","));
        if (equals_ascii_nocase(option, "close")) request.connection_close = true;
        if (equals_ascii_nocase(option, "keep-alive")) request.connection_keep_alive = true;
      }
    } else if (equals_ascii_nocase(name, "content-length")) {
      auto length = parse_number(value);
      if (!length) return std::nullopt;
      // Only ever sets the flag, so a later length of 0 cannot hide an earlier sign of a body.
      if (*length > 0) request.has_body = true;
    } else if (equals_ascii_nocase(name, "transfer-encoding")) {
      request.has_body = true;
    }
  }
  return request;
}

// A list of ranges is ignored through its comma, which fails the number parse.
RangeAnswer resolve_range(std::string_view header, std::uint64_t size) {
  std::string_view unit = trim(take_until(header, "="));
  header = trim(header);
  if (!equals_ascii_nocase(unit, "bytes")) return {};
  std::size_t dash = header.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view first_text = trim(header.substr(0, dash));
  std::string_view last_text = trim(header.substr(dash + 1));
  auto first = parse_number(first_text);
  auto last = parse_number(last_text);
  // An absent number and a bad one both parse to nullopt; only the absent one, with empty text,
  // may go on.
  if ((!first && !first_text.empty()) || (!last && !last_text.empty())) return {};

  if (first) {
    if (last && *last < *first) return {};
    // Also catches every start in an empty file, so `size - 1` below cannot wrap.
    if (*first >= size) return {RangeKind::unsatisfiable};
    // With 1000 bytes, "200-" gives 200 to 999 and "900-5000" is cut to 900 to 999.
    return {RangeKind::part, *first, last ? std::min(*last, size - 1) : size - 1};
  }
  if (!last) return {};
  if (*last == 0 || size == 0) return {RangeKind::unsatisfiable};
  // Without a first number, the last one counts bytes from the end: of 1000 bytes, "-300" gives
  // 700 to 999, and "-5000" the whole file as a part.
  return {RangeKind::part, *last >= size ? 0 : size - *last, size - 1};
}

bool is_loopback_host(std::optional<std::string_view> host, std::uint16_t port) {
  if (!host) return false;
  // Leaves only the port text in `*host`. A Host without a port leaves it empty, which matches no
  // port.
  std::string_view name = take_until(*host, ":");
  return (name == "127.0.0.1" || equals_ascii_nocase(name, "localhost")) &&
         *host == std::to_string(port);
}

std::optional<std::string> request_file_path(std::string_view target, std::string_view prefix) {
  target = take_until(target, "?");
  // Keeps the loop below within the target.
  if (target.size() < prefix.size()) return std::nullopt;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    difference |= static_cast<unsigned char>(target[i] ^ prefix[i]);
  }
  if (difference != 0) return std::nullopt;

  auto decoded = percent_decode(target.substr(prefix.size()));
  if (!decoded) return std::nullopt;
  // The prefix's closing slash was consumed with it, so the path's leading one is put back.
  return "/" + *decoded;
}

}  // namespace qv
