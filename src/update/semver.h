// Semantic versions: MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD], parsed and ordered by
// precedence. Build metadata is checked but does not count when versions are ordered.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Numeric identifiers are kept as digit strings without leading zeros, so they compare by
// length first and never overflow.
struct SemVer {
  std::array<std::string, 3> core;
  std::vector<std::string> prerelease;
};

std::optional<SemVer> parse_version(std::string_view text);

// Negative, zero or positive as `a` ranks below, level with or above `b`.
int compare_versions(const SemVer& a, const SemVer& b);

}  // namespace qv
