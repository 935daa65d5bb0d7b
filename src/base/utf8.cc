/*
 * Converts between UTF-8 bytes and code points, and rewrites text on top of that. One scanner
 * decides which bytes form a valid sequence; validation, lossy repair and decoding rely on it, so
 * they agree on what is invalid. Upper-casing, tail cutting and terminal escaping walk the text
 * through the decoder, which consumes at least one byte per step, so their loops move forward on
 * bad input too. Lossy repair replaces a whole broken prefix at once, while the decoder steps over
 * a single bad byte.
 */
#include "base/utf8.h"

namespace qv {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the longest prefix of `bytes` that could still begin a valid sequence
// (at least 1): the "maximal subpart" that one U+FFFD replaces.
std::size_t invalid_prefix_length(std::string_view bytes) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = b(0);
  std::size_t need;
  // Bounds for the second byte only, narrowed by some leads: E0 and F0 exclude overlong forms, ED
  // excludes the surrogates, and F4 excludes values above U+10FFFF. The loop widens them again for
  // the later bytes.
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  for (; i <= need && i < bytes.size(); ++i) {
    unsigned char c = b(i);
    if (c < lo || c > hi) break;
    lo = 0x80;
    hi = 0xBF;
  }
  // For a complete sequence this is its full length, which utf8_sequence_length depends on. For E2
  // 82 41 it is 2: the third byte cannot continue the sequence and is left to be read as "A".
  return i;
}

constexpr char kHexDigits[] = "0123456789abcdef";

void append_hex_escape(std::string& out, std::string_view prefix, unsigned value, int digits) {
  out += prefix;
  // Takes the highest hex digit first and keeps leading zeros: 0x9B with four digits starts at
  // shift 12 and gives "009b".
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += kHexDigits[(value >> shift) & 0xF];
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  unsigned char lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return 1;
  std::size_t n = invalid_prefix_length(bytes);
  // Leads that can start no sequence, such as 80 or FF, also get a length of at least 2 here; the
  // scanner returned 1 for them, so the comparison fails and the result is 0.
  std::size_t need = lead <= 0xDF ? 2 : lead <= 0xEF ? 3 : 4;
  return n == need ? n : 0;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = utf8_sequence_length(bytes.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t start = i;
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    out.append(bytes.substr(start, i - start));
    if (i == bytes.size()) break;
    std::size_t n = utf8_sequence_length(bytes.substr(i));
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      // At least 1, so the loop advances; a truncated sequence of several bytes yields one
      // replacement character, not one per byte.
      i += invalid_prefix_length(bytes.substr(i));
    }
  }
  return out;
}

// `i` must be below the size of `bytes`, since the invalid case reads bytes[i] as well.
Utf8Char utf8_decode_at(std::string_view bytes, std::size_t i) {
  const std::size_t n = utf8_sequence_length(bytes.substr(i));
  if (n == 0) return {static_cast<unsigned char>(bytes[i]), 1, false};
  auto byte = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(bytes[i + k]));
  };
  char32_t code;
  switch (n) {
    case 1:
      code = byte(0);
      break;
    case 2:
      code = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
      break;
    case 3:
      // For E2 82 AC the three terms are 0x2000, 0x80 and 0x2C, together U+20AC.
      code = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
      break;
    default:
      code = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
             (byte(3) & 0x3F);
      break;
  }
  return {code, n, true};
}

// The value is not checked: a surrogate would be encoded like any other three-byte code. As an
// example, U+044F takes the second branch and becomes D1 8F.
void utf8_append(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

namespace {

// Upper-cases one code point into `out` (see utf8_upper).
void append_upper(std::string& out, char32_t c) {
  // In these blocks capital and small letters alternate. Here the capital is the even code, so an
  // odd one is small and its capital is one below: 0x101 gives 0x100. The next helper serves the
  // ranges where the capital is odd, as in 0x13A to 0x139.
  auto pair_even_upper = [&](char32_t lo, char32_t hi) {
    return c >= lo && c <= hi && (c % 2) == 1;
  };
  auto pair_odd_upper = [&](char32_t lo, char32_t hi) {
    return c >= lo && c <= hi && (c % 2) == 0;
  };
  char32_t u = c;
  if (c >= U'a' && c <= U'z') {
    u = c - 0x20;
  } else if (c == 0xDF) {
    out += "SS";
    return;
  } else if (c == 0xB5) {
    u = 0x39C;  // micro sign -> Greek capital mu
  } else if (c >= 0xE0 && c <= 0xFE && c != 0xF7) {
    u = c - 0x20;
  } else if (c == 0xFF) {
    u = 0x178;
  } else if (pair_even_upper(0x100, 0x12F) || pair_even_upper(0x132, 0x137) ||
             pair_even_upper(0x14A, 0x177)) {
    u = c - 1;
  } else if (pair_odd_upper(0x139, 0x148) || pair_odd_upper(0x179, 0x17E)) {
    u = c - 1;
  } else if (c == 0x131) {
    u = U'I';
  } else if (c == 0x149) {
    // Results of several characters append all but the last here and leave the last in `u` for the
    // common append at the end.
    utf8_append(out, 0x2BC);
    u = U'N';
  } else if (c == 0x17F) {
    u = U'S';
  } else if (c == 0x390 || c == 0x3B0) {
    utf8_append(out, c == 0x390 ? 0x399 : 0x3A5);
    utf8_append(out, 0x308);
    u = 0x301;
  } else if (c == 0x3AC) {
    u = 0x386;
  } else if (c >= 0x3AD && c <= 0x3AF) {
    // Three accented letters at one distance: 0x3AD to 0x3AF map to 0x388 to 0x38A.
    u = c - 0x25;
  } else if (c == 0x3C2) {
    // Must come before the range below, which contains 0x3C2 and would map it to 0x3A2 instead of
    // the capital sigma.
    u = 0x3A3;  // final sigma
  } else if (c >= 0x3B1 && c <= 0x3CB) {
    u = c - 0x20;
  } else if (c == 0x3CC) {
    u = 0x38C;
  } else if (c == 0x3CD || c == 0x3CE) {
    u = c - 0x3F;
  } else if (c >= 0x430 && c <= 0x44F) {
    u = c - 0x20;
  } else if (c >= 0x450 && c <= 0x45F) {
    u = c - 0x50;
  } else if (pair_even_upper(0x460, 0x481) || pair_even_upper(0x48A, 0x4BF) ||
             pair_even_upper(0x4D0, 0x52F)) {
    u = c - 1;
  } else if (pair_odd_upper(0x4C1, 0x4CE)) {
    u = c - 1;
  } else if (c == 0x4CF) {
    u = 0x4C0;
  }
  utf8_append(out, u);
}

}  // namespace

std::string utf8_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char d = utf8_decode_at(text, i);
    if (d.valid) {
      append_upper(out, d.code);
    } else {
      // The raw byte is copied, not its code: encoding the code would turn a stray E9 into C3 A9.
      out += text[i];
    }
    i += d.length;
  }
  return out;
}

std::string tail_chars(std::string_view text, std::size_t n) {
  // Characters as the lossy decoder sees them: a valid sequence, or one stray byte.
  auto step = [&](std::size_t i) { return utf8_decode_at(text, i).length; };
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += step(i)) ++count;
  if (count <= n) return std::string(text);
  std::size_t i = 0;
  // Counting needs a first pass from the front; this second pass skips the surplus. With 5
  // characters and n = 2 it steps over 3, so the cut falls between characters.
  for (std::size_t skip = count - n; skip > 0; --skip) i += step(i);
  return std::string(text.substr(i));
}

std::string printable_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char c = utf8_decode_at(bytes, i);
    const auto byte = static_cast<unsigned char>(bytes[i]);
    // Must be tested first: for an invalid byte the code holds the byte's value, so a stray 9B
    // would otherwise be taken for the control character U+009B.
    if (!c.valid) {
      append_hex_escape(out, "\\x", byte, 2);
    } else if (c.code == '\t') {
      out += "\\t";
    } else if (c.code == '\n') {
      out += "\\n";
    } else if (c.code == '\r') {
      out += "\\r";
    } else if (c.code < 0x20 || c.code == 0x7F) {
      append_hex_escape(out, "\\x", static_cast<unsigned>(c.code), 2);
    } else if (c.code >= 0x80 && c.code <= 0x9F) {
      append_hex_escape(out, "\\u", static_cast<unsigned>(c.code), 4);
    } else {
      out.append(bytes.substr(i, c.length));
    }
    i += c.length;
  }
  return out;
}

}  // namespace qv
