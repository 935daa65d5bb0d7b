// Censor regions: rectangles of a clip's picture blurred or pixelated for a while.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "export/manifest.h"

namespace qv {

struct CensorGraph {
  std::string graph;  // the chains of all regions joined with ";"
  std::string label;  // the pad after the last region, "[cen{n}_{r}]"
};

// The regions applied one after the other to the W x H picture at `input_label`; `n` is
// the label number (the clip's input index, or 10000 + the layer's position).
// `censors` is not empty.
CensorGraph push_censors(std::string_view input_label, std::span<const Censor> censors,
                         std::uint32_t width, std::uint32_t height, std::uint64_t n);

}  // namespace qv
