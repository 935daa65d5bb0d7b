/*
 * Two independent text helpers, neither touching the file system: one looks a path's extension up
 * in kMediaTypes, the other decodes percent escapes strictly.
 */
#include "media/media_types.h"

#include "base/text.h"

namespace qv {
namespace {

int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<std::string_view> media_mime_type(std::string_view path) {
  // Without a slash, npos + 1 wraps to 0 and keeps the whole path; a dot in a folder name never
  // counts.
  std::string_view name = path.substr(path.rfind('/') + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view extension = name.substr(dot + 1);
  for (const auto& type : kMediaTypes) {
    if (equals_ascii_nocase(extension, type.extension)) {
      return type.mime;
    }
  }
  return std::nullopt;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    // Decoded bytes are not scanned again: "%2541" gives "%41", not "A".
    i += 2;
  }
  return out;
}

}  // namespace qv
