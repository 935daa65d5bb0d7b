// The fonts text overlays and burned-in subtitles are drawn with, looked up on disk: the
// brand font a text names, the brand fallback font, or a system font. A text that font
// lacks is drawn with an installed font that has it (text_fonts.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace qv {

// Where fonts are looked for: the brand fonts in "<resource dir>/fonts" (and "fonts"
// relative to the working directory; one that Debian packages in Debian's folder first),
// then the system fallbacks in order; the installed fonts are those fontconfig lists.
struct FontDirs {
  std::optional<std::filesystem::path> resource_dir;
  std::vector<std::filesystem::path> system_fallbacks = default_system_fallbacks();
  // The fontconfig configuration file that lists the installed fonts; none for the
  // system's own.
  std::optional<std::filesystem::path> fontconfig_file = std::nullopt;

  static std::vector<std::filesystem::path> default_system_fallbacks();
};

// The font file for `font_id`, the brand fallback font, or a system font; none if no
// candidate exists.
std::optional<std::filesystem::path> resolve_font(const FontDirs& fonts, std::string_view font_id);

}  // namespace qv
