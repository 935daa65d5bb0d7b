#include "update/semver.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace {

// "1.2.3 [rc,1]": the core and the pre-release identifiers, or "invalid".
std::string parts(const std::optional<SemVer>& version) {
  if (!version) return "invalid";
  std::string out = version->core[0] + "." + version->core[1] + "." + version->core[2] + " [";
  for (std::size_t i = 0; i < version->prerelease.size(); ++i) {
    out += (i > 0 ? "," : "") + version->prerelease[i];
  }
  return out + "]";
}

TEST(SemVer, ParsesTheCoreAndPreReleaseAndChecksBuildMetadata) {
  struct Case {
    const char* text;
    const char* parts;
  };
  const Case cases[] = {
      // valid
      {"0.0.0", "0.0.0 []"},
      {"1.2.3", "1.2.3 []"},
      {"10.20.30", "10.20.30 []"},
      {"99999999999999999999999.0.18446744073709551616",
       "99999999999999999999999.0.18446744073709551616 []"},  // beyond 64 bits
      {"1.0.0-alpha", "1.0.0 [alpha]"},
      {"1.0.0-alpha.1", "1.0.0 [alpha,1]"},
      {"1.0.0-0.3.7", "1.0.0 [0,3,7]"},
      {"1.0.0-x-y-z.--", "1.0.0 [x-y-z,--]"},  // a dash after the first belongs to the identifier
      {"1.0.0--", "1.0.0 [-]"},
      {"1.0.0-0a.01a", "1.0.0 [0a,01a]"},  // only numeric identifiers lose leading zeros
      {"1.0.0-99999999999999999999", "1.0.0 [99999999999999999999]"},
      {"1.0.0+20130313144700", "1.0.0 []"},
      {"1.0.0-beta+exp.sha.5114f85", "1.0.0 [beta]"},
      {"1.0.0+001", "1.0.0 []"},  // build identifiers may have leading zeros
      {"1.0.0+b-1", "1.0.0 []"},  // a dash in the build metadata starts no pre-release
      {"1.0.0-rc.1+b-2.3", "1.0.0 [rc,1]"},
      {"1.2.3----RC-SNAPSHOT.12.9.1--.12+788", "1.2.3 [---RC-SNAPSHOT,12,9,1--,12]"},
      // invalid
      {"", "invalid"},
      {"1", "invalid"},
      {"1.2", "invalid"},
      {"1.2.3.4", "invalid"},
      {"1..3", "invalid"},
      {"1.2.", "invalid"},
      {".1.2", "invalid"},
      {"01.2.3", "invalid"},
      {"1.02.3", "invalid"},
      {"1.2.03", "invalid"},
      {"00.0.0", "invalid"},
      {"v1.2.3", "invalid"},
      {"1.2.x", "invalid"},
      {"-1.2.3", "invalid"},
      {"1.-2.3", "invalid"},
      {"+1.2.3", "invalid"},
      {" 1.2.3", "invalid"},
      {"1.2.3 ", "invalid"},
      {"1.2.3\n", "invalid"},
      {"1.2.3-", "invalid"},
      {"1.2.3+", "invalid"},
      {"1.2.3-+b", "invalid"},
      {"1.2.3-a+", "invalid"},
      {"1.2.3-a..b", "invalid"},
      {"1.2.3-a.", "invalid"},
      {"1.2.3-01", "invalid"},
      {"1.2.3-rc.00", "invalid"},
      {"1.2.3-a_b", "invalid"},
      {"1.2.3-caf\xC3\xA9", "invalid"},
      {"1.2.3+a..b", "invalid"},
      {"1.2.3+a+b", "invalid"},
      {"1.2.3+a b", "invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parts(parse_version(c.text)), c.parts) << '"' << c.text << '"';
  }
  // A NUL byte is text like any other, not where the version ends.
  EXPECT_EQ(parts(parse_version(std::string_view("1.2.3\0", 6))), "invalid");
}

// Each version ranks above every one before it: the order of precedence, pre-releases and
// numbers beyond 64 bits included.
TEST(SemVer, OrdersByPrecedence) {
  const std::vector<const char*> ascending = {
      "0.0.0",
      "0.0.1",
      "0.1.0",
      "0.9.0",
      "0.10.0",  // numbers, not text
      "1.0.0-0",
      "1.0.0-1",
      "1.0.0-2",
      "1.0.0-10",
      "1.0.0-99999999999999999999",
      "1.0.0-100000000000000000000",
      "1.0.0-0a",     // numeric identifiers rank below alphanumeric ones
      "1.0.0-Alpha",  // ASCII order: upper case first
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.1.0",  // more identifiers rank higher when the rest are equal
      "1.0.0-alpha.beta",
      "1.0.0-alpha0",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",  // a pre-release ranks below its release
      "1.0.1-alpha",
      "1.0.1",
      "1.1.0",
      "1.10.0",
      "2.0.0",
      "10.0.0",
      "99999999999999999999.0.0",
      "100000000000000000000.0.0",
  };
  std::vector<SemVer> versions;
  for (const char* text : ascending) {
    auto parsed = parse_version(text);
    ASSERT_TRUE(parsed) << text;
    versions.push_back(*parsed);
  }
  for (std::size_t i = 0; i < versions.size(); ++i) {
    for (std::size_t j = 0; j < versions.size(); ++j) {
      int expected = i < j ? -1 : (i == j ? 0 : 1);
      int compared = compare_versions(versions[i], versions[j]);
      EXPECT_EQ((compared > 0) - (compared < 0), expected)
          << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(SemVer, BuildMetadataDoesNotCountInTheOrder) {
  const std::pair<const char*, const char*> level[] = {
      {"1.0.0", "1.0.0+build.2"},
      {"1.0.0+a", "1.0.0+b"},
      {"1.0.0-rc.1", "1.0.0-rc.1+b7"},
      {"1.0.0-rc.1+zzz", "1.0.0-rc.1+001"},
  };
  for (const auto& [a, b] : level) {
    auto first = parse_version(a), second = parse_version(b);
    ASSERT_TRUE(first && second) << a << " vs " << b;
    EXPECT_EQ(compare_versions(*first, *second), 0) << a << " vs " << b;
    EXPECT_EQ(compare_versions(*second, *first), 0) << b << " vs " << a;
  }
}

}  // namespace
}  // namespace qv
