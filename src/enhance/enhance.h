// On-device audio clean-up. This build ships no clean-up program, so the command explains
// how to get one instead of doing anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace qv {

struct EnhanceOpts {
  std::optional<std::uint32_t> sample_rate;
};

// Never succeeds: reads and writes nothing and starts no process.
Result<void> enhance_local(const std::string& input_path, const EnhanceOpts& opts);

}  // namespace qv
