/*
 * Turns timed text overlays into a chain of ffmpeg drawtext filters and picks the font file for
 * each. An overlay that is kept has its text trimmed, upper-cased if asked, escaped and written to
 * a file in the temp folder. Its size, timing and entrance then become expressions that ffmpeg
 * evaluates per frame, with p and q as the shared ramps for coming in and going out. The UTF-8
 * helpers work on code points and let malformed bytes through, so odd text does not stop an
 * export. A failed write or a missing font fails the whole build.
 */
#include "export/overlays.h"

#include <cmath>
#include <map>
#include <system_error>

#include "export/graph_text.h"
#include "base/utf8.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFallbackFont = "SpaceGrotesk-SemiBold.ttf";

struct BrandFont {
  std::string_view id;
  std::string_view file;
};

// Ids are compared exactly, case included. An id not listed here is no error: the lookup goes on
// to kFallbackFont.
constexpr BrandFont kBrandFonts[] = {
    {"inter", "Inter-SemiBold.ttf"},
    {"anton", "Anton-Regular.ttf"},
    {"oswald", "Oswald-SemiBold.ttf"},
    {"baloo2", "Baloo2-Bold.ttf"},
    {"caveat", "Caveat-Bold.ttf"},
    {"bungee", "Bungee-Regular.ttf"},
    {"manrope", "Manrope-Bold.ttf"},
    {"fredoka", "Fredoka-SemiBold.ttf"},
    {"fraunces", "Fraunces-SemiBold.ttf"},
    {"bebasNeue", "BebasNeue-Regular.ttf"},
    {"ibmPlexSans", "IBMPlexSans-Medium.ttf"},
    {"archivoBlack", "ArchivoBlack-Regular.ttf"},
    {"dancingScript", "DancingScript-Bold.ttf"},
    {"barlowCondensed", "BarlowCondensed-Bold.ttf"},
    {"playfairDisplay", "PlayfairDisplay-Bold.ttf"},
};

// Asks only whether a regular file is there, not whether it holds a font. The error_code overload
// makes a path that cannot be examined count as absent instead of throwing.
bool is_font_file(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

// One code point decoded from UTF-8; `length` bytes were consumed. Invalid bytes decode
// as themselves one at a time (valid = false) so that they pass through untouched.
struct Decoded {
  char32_t code = 0;
  // Never 0, so a loop that advances by it ends.
  std::size_t length = 1;
  bool valid = false;
};

// `i` must be inside `text`. The lead byte gives up its length bits and each following byte adds
// six: C3 A9 becomes (0x03 << 6) | 0x29 = 0xE9, "é".
Decoded decode_at(std::string_view text, std::size_t i) {
  std::size_t n = utf8_sequence_length(text.substr(i));
  if (n == 0) return {static_cast<unsigned char>(text[i]), 1, false};
  auto byte = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]));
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
      code = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
      break;
    default:
      code = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
             (byte(3) & 0x3F);
      break;
  }
  return {code, n, true};
}

// The inverse of decode_at. The thresholds choose the shortest form, from one byte below 0x80 to
// four from 0x10000 up.
void append_utf8(std::string& out, char32_t code) {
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


// Upper-cases one code point into `out`. The page's captions are Latin, Greek or
// Cyrillic, so this covers ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic (with the
// multi-letter results "ß" -> "SS", "ŉ" -> "ʼN" and the accented Greek iota/upsilon);
// other scripts pass through unchanged.
void append_upper(std::string& out, char32_t c) {
  // For blocks where capital and small letters alternate, capitals on even numbers: 0x101 is odd,
  // so its capital is 0x100. pair_odd_upper serves the blocks where capitals are odd, such as
  // 0x13A -> 0x139. The ranges are split where that parity flips or a letter has no partner.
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
    // 0xF7 is the division sign, which sits among the small letters but has no capital, so it
    // falls through unchanged.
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
    append_utf8(out, 0x2BC);
    u = U'N';
  } else if (c == 0x17F) {
    u = U'S';
  } else if (c == 0x390 || c == 0x3B0) {
    append_utf8(out, c == 0x390 ? 0x399 : 0x3A5);
    append_utf8(out, 0x308);
    u = 0x301;
  } else if (c == 0x3AC) {
    u = 0x386;
  } else if (c >= 0x3AD && c <= 0x3AF) {
    // Must come before the range below, which would turn 0x3C2 into 0x3A2, an unassigned code
    // point.
    u = c - 0x25;
  } else if (c == 0x3C2) {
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
  append_utf8(out, u);
}

// The result can be longer than the input, as with "ß", so the reserved size is only a first
// guess.
std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    Decoded d = decode_at(text, i);
    if (d.valid) {
      append_upper(out, d.code);
    } else {
      out += text[i];
    }
    i += d.length;
  }
  return out;
}

// drawtext reads "\" and "%" in its text file as escapes and expansions.
std::string escape_drawtext(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "\\%";
    } else {
      out += c;
    }
  }
  return out;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "#1a2b3c" becomes "0x1A2B3C". Anything but six hex digits after the "#" gives white, so no free
// text from the overlay gets into the filter.
std::string font_color(std::string_view color) {
  std::string_view hex = trim_whitespace(color);
  while (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
  if (hex.size() != 6) return "white";
  std::string out = "0x";
  for (char c : hex) {
    if (!is_hex_digit(c)) return "white";
    out += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

// The larger value, where a NaN on either side loses.
double larger(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}

// A NaN gives `lo`, so the result is a usable number whenever the bounds are.
double limit(double v, double lo, double hi) {
  if (std::isnan(v) || v < lo) return lo;
  return v > hi ? hi : v;
}

std::int64_t at_least(std::int64_t v, std::int64_t minimum) { return v < minimum ? minimum : v; }

std::string to_text(const fs::path& path) { return utf8_lossy(path.string()); }

}  // namespace

std::vector<fs::path> FontDirs::default_system_fallbacks() {
  return {
      "/System/Library/Fonts/Supplemental/Arial.ttf",
      "/Library/Fonts/Arial.ttf",
      "/System/Library/Fonts/Helvetica.ttc",
      // The Linux stand-in for the macOS system fonts above.
      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
  };
}

std::optional<fs::path> resolve_font(const FontDirs& fonts, std::string_view font_id) {
  std::vector<std::string_view> candidates;
  for (const auto& brand : kBrandFonts) {
    if (brand.id == font_id) candidates.push_back(brand.file);
  }
  candidates.push_back(kFallbackFont);

  // Each candidate is tried in both folders before the next one, so a brand font in the working
  // directory's "fonts" wins over the fallback font in the resource folder.
  for (std::string_view candidate : candidates) {
    if (fonts.resource_dir) {
      fs::path bundled = *fonts.resource_dir / "fonts" / candidate;
      if (is_font_file(bundled)) return bundled;
    }
    fs::path relative = fs::path("fonts") / candidate;
    if (is_font_file(relative)) return relative;
  }
  for (const auto& fallback : fonts.system_fallbacks) {
    if (is_font_file(fallback)) return fallback;
  }
  return std::nullopt;
}

Result<std::string> build_overlays(const FontDirs& fonts, const std::vector<Overlay>& overlays,
                                   std::uint32_t height, ExportTempDir& temp_dir, bool burn_in) {
  if (overlays.empty()) return std::string();
  if (auto made = temp_dir.ensure(); !made) {
    return fail("overlay temp dir failed: " + made.error());
  }

  std::map<std::string, std::string, std::less<>> font_cache;
  std::vector<std::string> filters;
  for (std::size_t i = 0; i < overlays.size(); ++i) {
    const Overlay& o = overlays[i];
    std::string_view trimmed = trim_whitespace(o.text);
    // With burn_in set, overlays marked via_ass are left out here. Skipped overlays still use up
    // their index, so the file numbers can have gaps.
    if (trimmed.empty() || o.dur_sec <= 0 || (burn_in && o.via_ass)) continue;

    std::string text = escape_drawtext(o.upper ? to_upper(trimmed) : std::string(trimmed));
    auto text_file = temp_dir.write_file("ov" + std::to_string(i) + ".txt", text);
    if (!text_file) return fail("overlay temp write failed: " + text_file.error());

    // Holds the path already quoted for the filter graph, so each font id is searched for on disk
    // once per call.
    auto cached = font_cache.find(o.font_id);
    if (cached == font_cache.end()) {
      auto font = resolve_font(fonts, o.font_id);
      if (!font) {
        return fail(
            "no font available for text burn-in \u2014 bundle the brand fonts (see README)");
      }
      cached = font_cache.emplace(o.font_id, fg_quote(to_text(*font))).first;
    }

    double s = std::isfinite(o.scale) && o.scale > 0 ? o.scale : 1.0;
    // size_pct is a percentage of the output height: 5 at scale 1 and height 1080 gives 54 pixels,
    // and a pad of 19.
    std::int64_t size = at_least(round_i64(s * o.size_pct / 100 * height), 8);
    double n = static_cast<double>(size);
    std::int64_t pad = at_least(round_i64(n * 0.35), 1);

    // A start before 0 is cut off, not shifted: at -1 for 3 seconds shows from 0 to 2. One that
    // ends before 0 is left with a single millisecond.
    double start = clamp_non_negative(o.at_sec);
    double end = larger(o.at_sec + o.dur_sec, start + 0.001);
    // At most 0.35 s and at most half the showing time: 0.4 s on screen fades for 0.2. The 0.001
    // floor matters because the value is printed with three decimals and divided by; a smaller one
    // could print as 0.000.
    double fade_out = limit((end - start) / 2, 0.001, 0.35);
    double entrance_len = o.entrance_dur_sec > 0.001 ? o.entrance_dur_sec : fade_out;

    // x_frac and y_frac place the centre of the text, hence half its own size is taken off.
    std::string x = fixed(o.x_frac, 4) + "*w-text_w/2";
    std::string y = "h*" + fixed(o.y_frac, 4) + "-text_h/2";
    // p climbs from 0 to 1 over the entrance, q falls from 1 to 0 over the last fade_out seconds;
    // clip holds both at their ends.
    std::string p = "clip((t-" + fixed(start, 3) + ")/" + fixed(entrance_len, 3) + ",0,1)";
    std::string q = "clip((" + fixed(end, 3) + "-t)/" + fixed(fade_out, 3) + ",0,1)";
    // ease_out is 1-(1-p)^2, quick at first: 0.75 at p = 0.5. overshoot also goes from 0 to 1 but
    // passes it on the way, at about 1.088 for p = 0.5, then settles back.
    std::string ease_out = "(1-(1-" + p + ")*(1-" + p + "))";
    std::string overshoot =
        "(1+2.70158*(" + p + "-1)*(" + p + "-1)*(" + p + "-1)+1.70158*(" + p + "-1)*(" + p + "-1))";
    std::string alpha = "(" + p + ")*(" + q + ")";
    std::string font_size = std::to_string(size);

    // The offsets shrink to nothing as the curve reaches 1, so the text comes to rest at its own
    // place. "typewriter" moves like "fade-up", and a name not matched here just fades in.
    if (o.entrance == "fade-up" || o.entrance == "typewriter") {
      y = "(" + y + ")+(1-" + ease_out + ")*0.06*h";
    } else if (o.entrance == "bounce") {
      y = "(" + y + ")+(1-" + overshoot + ")*0.05*h";
    } else if (o.entrance == "slide-in") {
      std::string sign = o.entrance_dir == "right" ? "+" : "-";
      x = "(" + x + ")" + sign + "0.6*w*(1-" + ease_out + ")";
      alpha = q;  // slides in at full opacity, fades out only
    } else if (o.entrance == "pop") {
      // Grows from 0.8 of the size, slightly past full size, and back to it.
      font_size = "round(" + font_size + "*(0.8+0.2*" + overshoot + "))";
    }

    // The single quotes around the expressions keep their commas from being read as separators
    // between filters.
    std::string filter = "drawtext=fontfile=" + cached->second +
                         ":textfile=" + fg_quote(to_text(*text_file)) +
                         ":fontcolor=" + font_color(o.color) + ":fontsize='" + font_size + "':x='" +
                         x + "':y='" + y + "'";
    // A box takes precedence: the scrim, lighter and with twice the padding, is drawn only without
    // one.
    if (o.box) {
      filter += ":box=1:boxcolor=0x07070A@0.72:boxborderw=" + std::to_string(pad);
    } else if (o.scrim) {
      filter += ":box=1:boxcolor=0x000000@0.42:boxborderw=" + std::to_string(2 * pad);
    }
    if (o.outline) {
      filter += ":borderw=" + std::to_string(at_least(round_i64(n * 0.06), 2)) +
                ":bordercolor=0x07070A@0.92";
    }
    if (o.shadow) {
      std::string offset = std::to_string(at_least(round_i64(n * 0.05), 1));
      filter += ":shadowx=" + offset + ":shadowy=" + offset + ":shadowcolor=0x07070A@0.85";
    }
    filter += ":enable='between(t," + fixed(start, 3) + "," + fixed(end, 3) + ")'";
    filter += ":alpha='" + alpha + "'";
    filters.push_back(std::move(filter));
  }
  // The filters run in list order, so a later overlay is drawn over an earlier one. The text is
  // empty when every overlay was skipped.
  return join(filters, ",");
}

// Counts from the front, then walks again past the surplus: "aé€" with n = 2 counts 3, skips 1 and
// starts at byte 1. With n = 0 the walk ends at text.size(), where substr gives an empty string.
std::string tail_chars(std::string_view text, std::size_t n) {
  // Characters as the lossy decoder sees them: a valid sequence, or one stray byte.
  auto step = [&](std::size_t i) {
    std::size_t len = utf8_sequence_length(text.substr(i));
    return len == 0 ? std::size_t{1} : len;
  };
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += step(i)) ++count;
  if (count <= n) return std::string(text);
  std::size_t i = 0;
  for (std::size_t skip = count - n; skip > 0; --skip) i += step(i);
  return std::string(text.substr(i));
}

}  // namespace qv
