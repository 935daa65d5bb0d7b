// Text overlays as drawtext filters reading their text from files in the export's
// temporary folder. Pure: the fonts come already found, and the text files are handed back
// to be written, not written here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "export/graph_text.h"
#include "export/manifest.h"

namespace qv {

// The font files the drawn texts are drawn with: the one found for each font id a drawn
// overlay names (an id without an entry has none; the empty id stands for the brand
// fallback font), and for each overlay whose text the font of its id lacks, by the
// overlay's index, the installed font that has it.
struct FontFiles : std::map<std::string, std::filesystem::path, std::less<>> {
  using map::map;
  std::map<std::size_t, std::filesystem::path> for_overlay;
};

// The most characters (Unicode scalar values) one overlay's text may have: more than any
// frame shows at a size one can read, and a bound on the work of finding its fonts.
inline constexpr std::size_t kMaxTextChars = 10000;

// Why an overlay's text cannot be drawn as written, or none: drawtext reads its text file
// as a C string, so a NUL would silently end the text there; a text past kMaxTextChars.
std::optional<std::string> text_problem(std::string_view text);

// drawtext's colour for a text's "#RRGGBB" ("0xRRGGBB"); "white" for anything else.
std::string font_color(std::string_view color);

// Whether overlay `o` is drawn: it has text and a length, and is not left to the burned-in
// subtitles.
bool is_drawn(const Overlay& o, bool burn_in);

// The text drawtext draws for overlay `o`, before the escapes of its text file: trimmed,
// upper-cased when asked, and each line whose first strong character is right-to-left
// embedded as right-to-left (U+202B ... U+202C). drawtext lays a text out as a
// left-to-right paragraph; in one that reads from the right, the embedding puts its
// numbers, Latin words and closing punctuation where its reader looks for them.
std::string drawn_text(const Overlay& o);

// The drawtext filters of the drawn overlays joined with ",", "" when none is drawn. Each
// drawn overlay i reads "ov{i}.txt" in `folder`, which is appended to `files` as the
// overlays are gone through: on failure, `files` holds those planned before it. An overlay
// is drawn with the font `fonts` has for its index, else with the font of its id.
Result<std::string> build_text_overlays(const std::vector<Overlay>& overlays, std::uint32_t height,
                                        bool burn_in, const FontFiles& fonts,
                                        const std::filesystem::path& folder,
                                        std::vector<PlannedFile>& files);

}  // namespace qv
