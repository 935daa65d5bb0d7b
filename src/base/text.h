// Small text helpers, locale-free: HTTP header names, file extensions, keys, ffmpeg's
// listing lines and filter texts.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `text` is one or more ASCII digits and nothing else.
constexpr bool all_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_ascii_digit);
}

// "0"-"9" and "a"-"f": the digits random_hex writes.
constexpr bool is_lower_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); }

constexpr bool is_ascii_alnum(char c) {
  return is_ascii_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z');
}

constexpr bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// `text` with every `from` replaced by `to`.
inline std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Length of the Unicode White_Space character (UTF-8) at the start of `text`; 0 for none.
constexpr std::size_t leading_whitespace_length(std::string_view t) {
  if (t.empty()) return 0;
  const auto c = static_cast<unsigned char>(t[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // U+0085, U+00A0
  if (t.starts_with("\xC2\x85") || t.starts_with("\xC2\xA0")) return 2;
  // U+1680, U+3000, U+205F, then U+2000..U+200A, U+2028, U+2029, U+202F
  if (t.starts_with("\xE1\x9A\x80") || t.starts_with("\xE3\x80\x80") ||
      t.starts_with("\xE2\x81\x9F")) {
    return 3;
  }
  if (t.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(t[1]) == 0x80) {
    const auto d = static_cast<unsigned char>(t[2]);
    if (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  return 0;
}

// Length of the White_Space character at the end of `text`; 0 for none.
constexpr std::size_t trailing_whitespace_length(std::string_view t) {
  for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n) {
    if (leading_whitespace_length(t.substr(t.size() - n)) == n) return n;
  }
  return 0;
}

// `text` without leading and trailing white space (Unicode White_Space, UTF-8).
inline std::string_view trim_whitespace(std::string_view text) {
  while (std::size_t n = leading_whitespace_length(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_whitespace_length(text)) text.remove_suffix(n);
  return text;
}

// `parts` with `separator` between each two.
inline std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::size_t size = 0;
  for (const auto& part : parts) size += part.size() + separator.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// The parts of `text` between separators: "a..b" gives "a", "", "b"; "" gives one empty
// part. The parts view `text`.
inline std::vector<std::string_view> split_text(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace qv
