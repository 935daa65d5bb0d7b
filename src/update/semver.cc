/*
 * Parses version text into digit strings and pre-release identifiers, and orders two parsed
 * versions. parse_version strips the build metadata, then the pre-release, and checks what is left
 * as three numbers. compare_versions relies on the form this guarantees, above all on numbers
 * without leading zeros.
 */
#include "update/semver.h"

#include "base/text.h"

namespace qv {
namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_identifier(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '-') return false;
  }
  return true;
}

bool is_numeric_without_leading_zero(std::string_view text) {
  return all_digits(text) && (text.size() == 1 || text[0] != '0');
}

int compare_numbers(std::string_view a, std::string_view b) {
  // Without leading zeros the longer number is the larger: \"9\" ranks below \"10\" by length,
  // although it sorts after it as text.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int compare_identifiers(std::string_view a, std::string_view b) {
  bool a_numeric = all_digits(a);
  bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) return compare_numbers(a, b);
  if (a_numeric != b_numeric) return a_numeric ? -1 : 1;  // numeric ranks below alphanumeric
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

std::optional<SemVer> parse_version(std::string_view text) {
  // The plus is cut off first because build metadata may itself contain a dash, as in 1.0.0+a-b.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split_text(text.substr(plus + 1), '.')) {
      if (!is_identifier(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  SemVer version;
  // The first dash ends the core; later ones belong to identifiers, so 1.0.0-x-y has the single
  // identifier "x-y".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split_text(text.substr(dash + 1), '.')) {
      if (!is_identifier(part)) return std::nullopt;
      // Leading zeros are refused here but not in build metadata: 1.0.0-01 fails while 1.0.0+01
      // parses.
      if (all_digits(part) && !is_numeric_without_leading_zero(part)) return std::nullopt;
      version.prerelease.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  auto core = split_text(text, '.');
  if (core.size() != 3) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!is_numeric_without_leading_zero(core[i])) return std::nullopt;
    version.core[i] = std::string(core[i]);
  }
  return version;
}

int compare_versions(const SemVer& a, const SemVer& b) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (int c = compare_numbers(a.core[i], b.core[i]); c != 0) return c;
  }
  // A pre-release ranks below the release it leads up to.
  if (a.prerelease.empty() != b.prerelease.empty()) return a.prerelease.empty() ? 1 : -1;
  for (std::size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
    if (int c = compare_identifiers(a.prerelease[i], b.prerelease[i]); c != 0) return c;
  }
  // When the shared identifiers are equal, the longer list ranks higher: 1.0.0-alpha comes before
  // 1.0.0-alpha.1.
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

}  // namespace qv
