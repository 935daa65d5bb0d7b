/*
 * Finds a font file by testing paths on disk in order of preference and returning the first that
 * is a regular file. A table turns a font id into a file name, and the fallback font's name is
 * queued behind it, so an unknown id still gets a brand font where one is present. Nothing is
 * remembered between calls, so a font added or removed later is noticed.
 */
#include "export/fonts.h"

#include <string_view>
#include <system_error>

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFallbackFont = "SpaceGrotesk-SemiBold.ttf";

struct BrandFont {
  std::string_view id;
  std::string_view file;
  // The folder a Debian package that the app's package depends on keeps the file in, for a
  // font not bundled because Debian ships it; looked in first.
  std::string_view system_dir = {};
};

constexpr BrandFont kBrandFonts[] = {
    {"inter", "Inter-SemiBold.ttf"},
    {"anton", "Anton-Regular.ttf"},
    {"oswald", "Oswald-SemiBold.ttf"},
    {"baloo2", "Baloo2-Bold.ttf"},
    {"caveat", "Caveat-Bold.ttf"},
    {"bungee", "Bungee-Regular.ttf"},
    {"manrope", "Manrope-Bold.ttf", "/usr/share/fonts/truetype/manrope"},  // fonts-manrope
    {"fredoka", "Fredoka-SemiBold.ttf"},
    {"fraunces", "Fraunces-SemiBold.ttf"},
    {"bebasNeue", "BebasNeue-Regular.ttf"},
    {"ibmPlexSans", "IBMPlexSans-Medium.ttf"},
    {"archivoBlack", "ArchivoBlack-Regular.ttf"},
    {"dancingScript", "DancingScript-Bold.ttf"},
    {"barlowCondensed", "BarlowCondensed-Bold.ttf"},
    {"playfairDisplay", "PlayfairDisplay-Bold.ttf"},
};

// The error_code overload makes a missing or unreadable path count as "no font" instead of
// throwing.
bool is_font_file(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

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
    if (brand.id != font_id) continue;
    // The empty check matters: an empty folder joined to the file name gives the bare name, which
    // would be looked up in the working directory.
    if (fs::path system = fs::path(brand.system_dir) / brand.file;
        !brand.system_dir.empty() && is_font_file(system)) {
      return system;
    }
    candidates.push_back(brand.file);
  }
  candidates.push_back(kFallbackFont);

  // Both places are tried for one name before the next name. With resource_dir "/res", "anton"
  // tries /res/fonts/Anton-Regular.ttf, then fonts/Anton-Regular.ttf, and only then the fallback
  // font in the same two places.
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

}  // namespace qv
