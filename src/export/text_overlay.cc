/*
 * Turns the overlays into one comma-joined chain of ffmpeg drawtext filters, plus the text files
 * those filters read. build_text_overlays() skips what is_drawn() rejects, stops at the first
 * text_problem(), and plans each file's content without writing it. Timing and movement become
 * expressions in t that ffmpeg evaluates for each frame. drawn_text() and is_drawn() also feed the
 * font choice in text_fonts.cc, so a change to either alters which fonts are picked.
 */
#include "export/text_overlay.h"

#include <fribidi.h>

#include <cmath>

#include "base/utf8.h"

namespace qv {
namespace {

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

// The larger value, where a NaN on either side loses.
double larger(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}

// NaN becomes `lo`, so the result can be divided by whenever `lo` is above zero.
double limit(double v, double lo, double hi) {
  if (std::isnan(v) || v < lo) return lo;
  return v > hi ? hi : v;
}

std::int64_t at_least(std::int64_t v, std::int64_t minimum) { return v < minimum ? minimum : v; }

std::string to_text(const std::filesystem::path& path) { return utf8_lossy(path.string()); }

// What drawtext takes for a line break.
bool is_line_break(char c) { return c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Whether the first strong character of `line` is right-to-left, as the bidi algorithm
// finds a paragraph's direction.
bool starts_right_to_left(std::string_view line) {
  std::vector<FriBidiChar> codes;
  for (std::size_t i = 0; i < line.size();) {
    const Utf8Char c = utf8_decode_at(line, i);
    // A malformed byte becomes U+FFFD, which is neutral and has no say in the direction. A line
    // with no strong character, such as "123", is not right-to-left.
    codes.push_back(c.valid ? c.code : 0xFFFD);
    i += c.length;
  }
  std::vector<FriBidiCharType> types(codes.size());
  const auto length = static_cast<FriBidiStrIndex>(codes.size());
  fribidi_get_bidi_types(codes.data(), length, types.data());
  return fribidi_get_par_direction(types.data(), length) == FRIBIDI_PAR_RTL;
}

}  // namespace

std::optional<std::string> text_problem(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return "a text must not hold a NUL character (\\u0000): drawtext would draw only what "
           "comes before it";
  }
  // Counts characters, not bytes, of the text as given, before trimming and capitals; exactly
  // kMaxTextChars still passes.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); i += utf8_decode_at(text, i).length) ++chars;
  if (chars > kMaxTextChars) {
    return "a text of " + std::to_string(chars) + " characters is too long to draw; a text " +
           "overlay holds at most " + std::to_string(kMaxTextChars);
  }
  return std::nullopt;
}

// "#ff8800" gives "0xFF8800", while "#fff" or "red" gives white. The result goes into the filter
// unquoted, so only hex digits are let through from the input.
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

std::string drawn_text(const Overlay& o) {
  std::string_view trimmed = trim_whitespace(o.text);
  const std::string text = o.upper ? utf8_upper(trimmed) : std::string(trimmed);
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !is_line_break(text[end])) ++end;
    const std::string_view line = std::string_view(text).substr(start, end - start);
    // drawtext lays out text from a left-to-right base, so a right-to-left line is wrapped in an
    // embedding (U+202B to U+202C) to keep its words and punctuation in order. Each line is closed
    // before its break, so a following left-to-right line is unaffected.
    if (starts_right_to_left(line)) {
      out += "\u202B";
      out += line;
      out += "\u202C";
    } else {
      out += line;
    }
    if (end == text.size()) break;
    out += text[end];
    start = end + 1;
  }
  return out;
}

bool is_drawn(const Overlay& o, bool burn_in) {
  // Written so that a NaN length is drawn (for 1 ms), as it always was.
  return !(trim_whitespace(o.text).empty() || o.dur_sec <= 0 || (burn_in && o.via_ass));
}

Result<std::string> build_text_overlays(const std::vector<Overlay>& overlays, std::uint32_t height,
                                        bool burn_in, const FontFiles& fonts,
                                        const std::filesystem::path& folder,
                                        std::vector<PlannedFile>& files) {
  std::vector<std::string> filters;
  for (std::size_t i = 0; i < overlays.size(); ++i) {
    const Overlay& o = overlays[i];
    if (!is_drawn(o, burn_in)) continue;
    // Refused when the manifest is read; kept here too, as what a text file must be.
    if (auto problem = text_problem(o.text)) {
      return fail("overlays[" + std::to_string(i) + "].text: " + *problem);
    }

    // The index keeps names distinct: overlays[3] gets "ov3.txt" even when earlier ones were
    // skipped. The filter needs the full path, the planned file just the name, which is moved away
    // below.
    std::string name = "ov" + std::to_string(i) + ".txt";
    const std::string text_file = fg_quote(to_text(folder / name));
    files.push_back(
        {PlannedFile::Kind::overlay_text, std::move(name), escape_drawtext(drawn_text(o))});

    const std::filesystem::path* font = nullptr;
    // A font set for this very overlay goes before the one its font id names.
    if (auto own = fonts.for_overlay.find(i); own != fonts.for_overlay.end()) {
      font = &own->second;
    } else if (auto by_id = fonts.find(o.font_id); by_id != fonts.end()) {
      font = &by_id->second;
    } else {
      return fail("no font available for text burn-in \u2014 bundle the brand fonts (see README)");
    }

    double s = std::isfinite(o.scale) && o.scale > 0 ? o.scale : 1.0;
    // A percentage of the frame height: 5 at scale 1 on 1080 lines gives 54 pixels, and a padding
    // of 19.
    std::int64_t size = at_least(round_i64(s * o.size_pct / 100 * height), 8);
    double n = static_cast<double>(size);
    std::int64_t pad = at_least(round_i64(n * 0.35), 1);

    double start = clamp_non_negative(o.at_sec);
    // The end counts from the unclamped start: at -1 s for 3 s, the text shows from 0 to 2. A NaN
    // length leaves 1 ms.
    double end = larger(o.at_sec + o.dur_sec, start + 0.001);
    // Half the time on screen at most, so 0.4 s fades over 0.2 s. The floor of 0.001 survives
    // printing with three decimals, so the expressions below never divide by zero.
    double fade_out = limit((end - start) / 2, 0.001, 0.35);
    double entrance_len = o.entrance_dur_sec > 0.001 ? o.entrance_dur_sec : fade_out;

    std::string x = fixed(o.x_frac, 4) + "*w-text_w/2";
    std::string y = "h*" + fixed(o.y_frac, 4) + "-text_h/2";
    // `p` climbs from 0 to 1 over the entrance and `q` falls from 1 to 0 over the fade-out. With a
    // start of 2 and an entrance of 0.35, `p` is 0.5 at t = 2.175.
    std::string p = "clip((t-" + fixed(start, 3) + ")/" + fixed(entrance_len, 3) + ",0,1)";
    std::string q = "clip((" + fixed(end, 3) + "-t)/" + fixed(fade_out, 3) + ",0,1)";
    std::string ease_out = "(1-(1-" + p + ")*(1-" + p + "))";
    // Passes its target before settling: 0 at `p` = 0, about 1.088 at 0.5, and 1 at the end;
    // `ease_out` is 0.75 halfway and never exceeds 1.
    std::string overshoot =
        "(1+2.70158*(" + p + "-1)*(" + p + "-1)*(" + p + "-1)+1.70158*(" + p + "-1)*(" + p + "-1))";
    std::string alpha = "(" + p + ")*(" + q + ")";
    std::string font_size = std::to_string(size);

    if (o.entrance == "fade-up" || o.entrance == "typewriter") {
      // Starts 6% of the frame height below its place, 64.8 pixels on 1080 lines, and rises into
      // it.
      y = "(" + y + ")+(1-" + ease_out + ")*0.06*h";
    } else if (o.entrance == "bounce") {
      y = "(" + y + ")+(1-" + overshoot + ")*0.05*h";
    } else if (o.entrance == "slide-in") {
      std::string sign = o.entrance_dir == "right" ? "+" : "-";
      x = "(" + x + ")" + sign + "0.6*w*(1-" + ease_out + ")";
      alpha = q;  // slides in at full opacity, fades out only
    } else if (o.entrance == "pop") {
      // From 80% of the size, slightly past full and back: 54 starts at 43 and is 55 halfway. x
      // and y use the measured text size, so it grows about its centre.
      font_size = "round(" + font_size + "*(0.8+0.2*" + overshoot + "))";
    }

    // The quotes keep the commas inside the expressions from ending the filter.
    std::string filter = "drawtext=fontfile=" + fg_quote(to_text(*font)) +
                         ":textfile=" + text_file + ":fontcolor=" + font_color(o.color) +
                         ":fontsize='" + font_size + "':x='" + x + "':y='" + y + "'";
    if (o.box) {
      filter += ":box=1:boxcolor=0x07070A@0.72:boxborderw=" + std::to_string(pad);
    } else if (o.scrim) {
      // Twice the padding of a box, which wins when both are set.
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
    // Needed for more than speed: before the start a slide-in text has full alpha, and only this
    // window hides it.
    filter += ":enable='between(t," + fixed(start, 3) + "," + fixed(end, 3) + ")'";
    filter += ":alpha='" + alpha + "'";
    filters.push_back(std::move(filter));
  }
  // Filters run in list order, so a later overlay is drawn over an earlier one.
  return join(filters, ",");
}

}  // namespace qv
