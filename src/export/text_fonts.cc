#include "export/text_fonts.h"

#include <fontconfig/fontconfig.h>
#include <fribidi.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "base/text.h"
#include "base/utf8.h"
#include "export/plan.h"
#include "export/text_overlay.h"
#include "os/stderr_capture.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

struct PatternFree {
  void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
using Pattern = std::unique_ptr<FcPattern, PatternFree>;
struct FontSetFree {
  void operator()(FcFontSet* set) const { FcFontSetDestroy(set); }
};
using FontSet = std::unique_ptr<FcFontSet, FontSetFree>;
struct ConfigFree {
  void operator()(FcConfig* config) const { FcConfigDestroy(config); }
};
using Config = std::unique_ptr<FcConfig, ConfigFree>;

// A character of the text as written, and the one drawtext looks up in the font for it.
struct Glyph {
  char32_t written;
  char32_t drawn;
};

// What drawtext looks up in its font to draw `text`, each character once. drawtext shapes
// the text with libfribidi before it draws: Arabic letters become the presentation form of
// their place in the word and brackets in right-to-left runs are mirrored, so those forms
// are what the font must have. Done here as drawtext does it.
std::vector<Glyph> glyphs_of(std::string_view text) {
  std::vector<FriBidiChar> codes;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = utf8_decode_at(text, i);
    codes.push_back(c.valid ? c.code : 0xFFFD);
    i += c.length;
  }
  const std::vector<FriBidiChar> written = codes;
  const auto length = static_cast<FriBidiStrIndex>(codes.size());
  std::vector<FriBidiCharType> types(codes.size());
  std::vector<FriBidiLevel> levels(codes.size());
  std::vector<FriBidiArabicProp> joining(codes.size());
  FriBidiParType direction = FRIBIDI_PAR_LTR;
  fribidi_get_bidi_types(codes.data(), length, types.data());
  if (fribidi_get_par_embedding_levels_ex(types.data(), nullptr, length, &direction,
                                          levels.data()) != 0) {
    fribidi_get_joining_types(codes.data(), length, joining.data());
    fribidi_join_arabic(types.data(), length, levels.data(), joining.data());
    fribidi_shape(FRIBIDI_FLAGS_DEFAULT | FRIBIDI_FLAGS_ARABIC, levels.data(), length,
                  joining.data(), codes.data());
  }
  std::vector<Glyph> glyphs;
  std::unordered_set<char32_t> seen;  // a long text of many characters stays linear
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const char32_t drawn = codes[i];
    // Line breaks and tabs only move the pen; shaping leaves FILL where a ligature took two
    // letters, and drawtext drops it.
    if (drawn == '\n' || drawn == '\r' || drawn == '\f' || drawn == '\v' || drawn == '\t' ||
        drawn == FRIBIDI_CHAR_FILL) {
      continue;
    }
    if (seen.insert(drawn).second) glyphs.push_back({written[i], drawn});
  }
  return glyphs;
}

bool has(const FcCharSet* chars, char32_t c) { return chars && FcCharSetHasChar(chars, c); }

// Characters each once, in the order first added.
class CharList {
 public:
  void add(char32_t c) {
    if (seen_.insert(c).second) list_ += c;
  }
  std::u32string take() { return std::move(list_); }

 private:
  std::u32string list_;
  std::unordered_set<char32_t> seen_;
};

// The installed fonts, best first for a bold sans-serif text as fontconfig ranks them.
class InstalledFonts {
 public:
  struct Font {
    fs::path file;
    const FcCharSet* chars;
  };

  // fontconfig prints what it finds wrong in its configuration on standard error itself;
  // those lines are kept for the author's warnings instead.
  explicit InstalledFonts(const FontDirs& dirs) {
    said_ = capture_stderr_lines(
        [&] { find(dirs); }, [](std::string_view line) { return line.starts_with("Fontconfig "); });
  }

  const std::vector<Font>& drawable() const { return drawable_; }
  const std::vector<std::string>& said() const { return said_; }

  bool drawable_has(char32_t c) const {
    return std::any_of(drawable_.begin(), drawable_.end(),
                       [c](const Font& font) { return has(font.chars, c); });
  }

  bool colour_has(char32_t c) const {
    return std::any_of(colour_.begin(), colour_.end(),
                       [c](const FcCharSet* chars) { return has(chars, c); });
  }

 private:
  void find(const FontDirs& dirs) {
    config_.reset(load_config(dirs));
    if (!config_) return;
    Pattern wanted(FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:weight=bold")));
    if (!wanted) return;
    FcConfigSubstitute(config_.get(), wanted.get(), FcMatchPattern);
    FcDefaultSubstitute(wanted.get());
    FcResult result;
    sorted_.reset(FcFontSort(config_.get(), wanted.get(), FcFalse, nullptr, &result));
    if (!sorted_) return;
    for (int i = 0; i < sorted_->nfont; ++i) {
      const FcPattern* font = sorted_->fonts[i];
      FcChar8* file = nullptr;
      FcCharSet* chars = nullptr;
      int index = 0;
      FcBool colour = FcFalse, outline = FcTrue;
      if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch ||
          FcPatternGetCharSet(font, FC_CHARSET, 0, &chars) != FcResultMatch) {
        continue;
      }
      FcPatternGetInteger(font, FC_INDEX, 0, &index);
      FcPatternGetBool(font, FC_COLOR, 0, &colour);
      FcPatternGetBool(font, FC_OUTLINE, 0, &outline);
      // drawtext renders outlines in one colour at any size, from a file's first face: a
      // colour font fails at any size but its bitmaps', and fontfile opens face 0 only.
      if (colour) {
        colour_.push_back(chars);
      } else if (outline && index == 0) {
        drawable_.push_back({reinterpret_cast<const char*>(file), chars});
      }
    }
  }

  // The system's configuration is loaded afresh (some 10 ms) rather than kept: fonts
  // installed while the app runs are found, and fontconfig's own current configuration,
  // kept until exit, loses a few bytes that the sanitizer build reports as a leak.
  static FcConfig* load_config(const FontDirs& dirs) {
    if (!dirs.fontconfig_file) return FcInitLoadConfigAndFonts();
    FcConfig* config = FcConfigCreate();
    if (config == nullptr) return nullptr;
    const auto* file = reinterpret_cast<const FcChar8*>(dirs.fontconfig_file->c_str());
    if (!FcConfigParseAndLoad(config, file, FcTrue) || !FcConfigBuildFonts(config)) {
      FcConfigDestroy(config);
      return nullptr;
    }
    return config;
  }

  Config config_;  // outlives the sorted fonts, whose character sets it holds
  FontSet sorted_;
  std::vector<Font> drawable_;
  std::vector<const FcCharSet*> colour_;
  std::vector<std::string> said_;  // fontconfig's messages
};

// Chooses the fonts of the texts, reading each font file once and asking fontconfig only
// when a text needs a font other than its own.
class FontChooser {
 public:
  explicit FontChooser(const FontDirs& dirs) : dirs_(dirs) {}

  std::optional<TextFont> choose(const Overlay& o) {
    auto own = own_fonts_.find(o.font_id);
    if (own == own_fonts_.end()) {
      own = own_fonts_.emplace(o.font_id, resolve_font(dirs_, o.font_id)).first;
    }
    if (!own->second) return std::nullopt;
    return choose(glyphs_of(drawn_text(o)), *own->second, chars_of(*own->second));
  }

 private:
  TextFont choose(const std::vector<Glyph>& glyphs, const fs::path& own_file,
                  const FcCharSet* own) {
    TextFont font;
    font.file = own_file;
    if (own == nullptr || std::all_of(glyphs.begin(), glyphs.end(),
                                      [own](const Glyph& g) { return has(own, g.drawn); })) {
      return font;
    }
    const InstalledFonts& fonts = installed();
    if (!told_what_fontconfig_said_) {
      font.fontconfig_said = fonts.said();
      told_what_fontconfig_said_ = true;
    }
    std::vector<char32_t> wanted;  // what some font drawtext can draw has
    CharList in_no_font, in_colour_only, apart;
    for (const Glyph& g : glyphs) {
      if (has(own, g.drawn) || fonts.drawable_has(g.drawn)) {
        wanted.push_back(g.drawn);
      } else {
        (fonts.colour_has(g.drawn) ? in_colour_only : in_no_font).add(g.written);
      }
    }
    auto covered = [&wanted](const FcCharSet* chars) {
      return std::count_if(wanted.begin(), wanted.end(),
                           [chars](char32_t c) { return has(chars, c); });
    };
    // The font that has the most of it, its own on a tie.
    const FcCharSet* best = own;
    auto best_count = covered(own);
    for (const InstalledFonts::Font& candidate : fonts.drawable()) {
      if (static_cast<std::size_t>(best_count) == wanted.size()) break;
      if (auto count = covered(candidate.chars); count > best_count) {
        best = candidate.chars;
        best_count = count;
        font.file = candidate.file;
        font.installed = true;
      }
    }
    const std::unordered_set<char32_t> drawable(wanted.begin(), wanted.end());
    for (const Glyph& g : glyphs) {
      if (drawable.contains(g.drawn) && !has(best, g.drawn)) apart.add(g.written);
    }
    font.in_no_font = in_no_font.take();
    font.in_colour_only = in_colour_only.take();
    font.apart = apart.take();
    return font;
  }

  // The characters of the first face of `file`; none when fontconfig cannot read it.
  const FcCharSet* chars_of(const fs::path& file) {
    auto read = read_fonts_.find(file);
    if (read == read_fonts_.end()) {
      int faces = 0;
      Pattern font(
          FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(file.c_str()), 0, nullptr, &faces));
      read = read_fonts_.emplace(file, std::move(font)).first;
    }
    FcCharSet* chars = nullptr;
    if (!read->second ||
        FcPatternGetCharSet(read->second.get(), FC_CHARSET, 0, &chars) != FcResultMatch) {
      return nullptr;
    }
    return chars;
  }

  const InstalledFonts& installed() {
    if (!installed_) installed_.emplace(dirs_);
    return *installed_;
  }

  const FontDirs& dirs_;
  std::map<std::string, std::optional<fs::path>, std::less<>> own_fonts_;
  std::map<fs::path, Pattern> read_fonts_;
  std::optional<InstalledFonts> installed_;
  bool told_what_fontconfig_said_ = false;
};

std::string quoted(const std::u32string& chars) {
  std::string out = "\"";
  for (char32_t c : chars) utf8_append(out, c);
  return out + "\"";
}

}  // namespace

std::map<std::size_t, TextFont> text_fonts(const std::vector<Overlay>& overlays, bool burn_in,
                                           const FontDirs& fonts) {
  FontChooser chooser(fonts);
  std::map<std::size_t, TextFont> chosen;
  for (std::size_t i = 0; i < overlays.size(); ++i) {
    if (!is_drawn(overlays[i], burn_in)) continue;
    if (auto font = chooser.choose(overlays[i])) chosen.emplace(i, std::move(*font));
  }
  return chosen;
}

std::vector<ManifestWarning> text_font_warnings(const RenderManifest& manifest,
                                                const FontDirs& fonts) {
  std::vector<ManifestWarning> warnings;
  for (const auto& [i, font] : text_fonts(manifest.overlays, has_captions(manifest), fonts)) {
    const std::string path = "overlays[" + std::to_string(i) + "].text";
    if (!font.fontconfig_said.empty()) {
      constexpr std::size_t kShown = 3;
      const std::size_t shown = std::min(font.fontconfig_said.size(), kShown);
      std::string said =
          join({font.fontconfig_said.begin(), font.fontconfig_said.begin() + shown}, "; ");
      if (font.fontconfig_said.size() > shown) {
        said += "; and " + std::to_string(font.fontconfig_said.size() - shown) + " more";
      }
      warnings.push_back(
          {path, "looking for an installed font that has the text, fontconfig said: " + said +
                     "; fonts it could not find are drawn as boxes"});
    }
    if (!font.in_no_font.empty()) {
      warnings.push_back(
          {path, "no installed font has " + quoted(font.in_no_font) + ": drawn as boxes"});
    }
    if (!font.in_colour_only.empty()) {
      warnings.push_back({path, "only colour fonts have " + quoted(font.in_colour_only) +
                                    ", which ffmpeg cannot draw: drawn as boxes"});
    }
    if (!font.apart.empty()) {
      warnings.push_back({path, "no installed font has all of the text: " + quoted(font.apart) +
                                    " drawn as boxes"});
    }
  }
  return warnings;
}

}  // namespace qv
