// The names the render manifest's string fields take, each list in one place: the renderer
// draws by them, the author's warnings check against them, and the page's types and the
// manifest's schema list them. A name the renderer does not know falls back as each list
// says; a test holds the renderer to every name here.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace qv::vocabulary {

// One vocabulary: a manifest field's names, and what an unknown name is drawn as ("" when
// it is left out: no look, no entrance).
struct Vocabulary {
  std::string_view what;  // how a warning names a value of it: "transition"
  std::span<const std::string_view> names;
  std::string_view fallback;
  std::string_view instead;  // what a warning says happens to an unknown name
};

// xfadeToNext.type: ffmpeg's xfade transitions that the editor offers.
inline constexpr std::array<std::string_view, 15> kTransitions = {
    "fade",       "fadeblack",   "fadewhite",  "dissolve",    "wipeleft",
    "wiperight",  "slideleft",   "slideright", "slideup",     "slidedown",
    "circleopen", "circleclose", "smoothleft", "smoothright", "pixelize"};

// transform.anim.easing.
inline constexpr std::array<std::string_view, 4> kEasings = {"linear", "ease-in", "ease-out",
                                                             "ease-in-out"};

// colorLook, on clips and layers; "" is none.
inline constexpr std::array<std::string_view, 9> kColorLooks = {
    "bw", "warm", "cool", "film", "moody", "faded", "punch", "golden", "vibrant"};

// overlays[].fontId: the bundled brand fonts; "" takes the fallback font.
inline constexpr std::array<std::string_view, 15> kFontIds = {
    "inter",       "anton",        "oswald",        "baloo2",          "caveat",
    "bungee",      "manrope",      "fredoka",       "fraunces",        "bebasNeue",
    "ibmPlexSans", "archivoBlack", "dancingScript", "barlowCondensed", "playfairDisplay"};

// overlays[].entrance; "" (or any other name) is a plain fade in.
inline constexpr std::array<std::string_view, 5> kEntrances = {"fade-up", "typewriter", "bounce",
                                                               "slide-in", "pop"};

// overlays[].entranceDir, for "slide-in".
inline constexpr std::array<std::string_view, 2> kEntranceDirs = {"left", "right"};

// censors[].kind.
inline constexpr std::array<std::string_view, 2> kCensorKinds = {"blur", "mosaic"};

inline constexpr Vocabulary kTransition{"transition", kTransitions, "fade", "drawn as \"fade\""};
inline constexpr Vocabulary kEasing{"easing", kEasings, "linear", "moves as \"linear\""};
inline constexpr Vocabulary kColorLook{"colour look", kColorLooks, "", "no look is applied"};
inline constexpr Vocabulary kFontId{"font", kFontIds, "", "drawn in the fallback font"};
inline constexpr Vocabulary kEntrance{"entrance", kEntrances, "", "shown with a plain fade"};
inline constexpr Vocabulary kEntranceDir{"entrance direction", kEntranceDirs, "left",
                                         "slides in from the left"};
inline constexpr Vocabulary kCensorKind{"censor kind", kCensorKinds, "blur", "drawn as \"blur\""};

// Whether `name` is one of `v`'s names.
constexpr bool knows(const Vocabulary& v, std::string_view name) {
  for (std::string_view known : v.names) {
    if (known == name) return true;
  }
  return false;
}

}  // namespace qv::vocabulary
