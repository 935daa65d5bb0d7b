// Text overlays as drawtext filters reading their text from files, and the fonts they
// (and the burned-in subtitles) are drawn with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "export/manifest.h"
#include "export/temp_dir.h"
#include "base/result.h"

namespace qv {

// Where fonts are looked for: the brand fonts in "<resource dir>/fonts" (and "fonts"
// relative to the working directory), then the system fallbacks in order.
struct FontDirs {
  std::optional<std::filesystem::path> resource_dir;
  std::vector<std::filesystem::path> system_fallbacks = default_system_fallbacks();

  static std::vector<std::filesystem::path> default_system_fallbacks();
};

// The font file for `font_id`, the brand fallback font, or a system font; none if no
// candidate exists.
std::optional<std::filesystem::path> resolve_font(const FontDirs& fonts, std::string_view font_id);

// The drawtext filters of the drawn overlays joined with ",", "" when none is drawn.
// Writes "ov{i}.txt" per drawn overlay into `temp_dir` (created unless the list is empty).
Result<std::string> build_overlays(const FontDirs& fonts, const std::vector<Overlay>& overlays,
                                   std::uint32_t height, ExportTempDir& temp_dir, bool burn_in);

// The last `n` characters (Unicode scalar values) of `text`.
std::string tail_chars(std::string_view text, std::size_t n);

}  // namespace qv
