// Which font draws each text overlay. The font of its id (fonts.h) when that has every
// character drawtext is to draw; otherwise an installed font that has them, as fontconfig
// lists them. The export draws with what this finds and the author's warnings say what it
// could not find, so the two never disagree.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "export/fonts.h"
#include "export/manifest.h"
#include "export/warnings.h"

namespace qv {

struct TextFont {
  std::filesystem::path file;  // what the text is drawn with
  bool installed = false;      // an installed font stands in for the font of the text's id
  // Characters of the text drawn as boxes, each once in the order of the text:
  std::u32string in_no_font;      // no installed font has them
  std::u32string in_colour_only;  // only colour fonts have them, which drawtext cannot draw
  std::u32string apart;           // installed fonts have them, but none with the rest
  // What fontconfig printed (a broken configuration, say) as it listed the installed fonts,
  // on the first text that needed them.
  std::vector<std::string> fontconfig_said;
};

// The font of each overlay drawn (is_drawn with `burn_in`) whose id has a font, by the
// overlay's index. A font file fontconfig cannot read is left to drawtext as it is.
std::map<std::size_t, TextFont> text_fonts(const std::vector<Overlay>& overlays, bool burn_in,
                                           const FontDirs& fonts);

// What the author is told about the texts drawn partly as boxes, one warning per overlay and
// kind, at "overlays[i].text". The ffmpeg the app runs burns in subtitles, so an overlay
// they draw (with their own fonts) is not looked at when the manifest has captions.
std::vector<ManifestWarning> text_font_warnings(const RenderManifest& manifest,
                                                const FontDirs& fonts);

}  // namespace qv
