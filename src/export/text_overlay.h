// Text overlays as drawtext filters reading their text from files in the export's
// temporary folder. Pure: the fonts come already found, and the text files are handed back
// to be written, not written here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "export/graph_text.h"
#include "export/manifest.h"

namespace qv {

// The font file found for each font id a drawn overlay names; an id without an entry has
// none. The empty id stands for the brand fallback font.
using FontFiles = std::map<std::string, std::filesystem::path, std::less<>>;

// Whether overlay `o` is drawn: it has text and a length, and is not left to the burned-in
// subtitles.
bool is_drawn(const Overlay& o, bool burn_in);

// The drawtext filters of the drawn overlays joined with ",", "" when none is drawn. Each
// drawn overlay i reads "ov{i}.txt" in `folder`, which is appended to `files` as the
// overlays are gone through: on failure, `files` holds those planned before it.
Result<std::string> build_text_overlays(const std::vector<Overlay>& overlays, std::uint32_t height,
                                        bool burn_in, const FontFiles& fonts,
                                        const std::filesystem::path& folder,
                                        std::vector<PlannedFile>& files);

}  // namespace qv
