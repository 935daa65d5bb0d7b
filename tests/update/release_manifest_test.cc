#include "update/release_manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

constexpr const char* kPlatform = "linux-x86_64";

// Everything the manifest gave for the platform, or the error.
std::string describe(const Result<Release>& release) {
  if (!release) return "error: " + release.error();
  const SemVer& parsed = release->parsed;
  std::string out = release->version + " = " + parsed.core[0] + "." + parsed.core[1] + "." +
                    parsed.core[2] + " [";
  for (std::size_t i = 0; i < parsed.prerelease.size(); ++i) {
    out += (i > 0 ? "," : "") + parsed.prerelease[i];
  }
  out += "] notes=" + (release->notes ? "\"" + *release->notes + "\"" : std::string("none"));
  return out + " url=" + release->url + " signature=" + release->signature;
}

// A manifest with `fields` before a well-formed "platforms" object.
std::string manifest(const std::string& fields) {
  return "{" + fields +
         R"("platforms": {"linux-x86_64": {"url": "https://u/p.tar.gz", "signature": "s"}}})";
}

TEST(ReleaseManifest, ReadsTheEntryForThePlatform) {
  struct Case {
    std::string json;
    const char* platform;
    const char* expected;
  };
  const Case cases[] = {
      {manifest(R"("version": "0.2.0", )"), kPlatform,
       "0.2.0 = 0.2.0 [] notes=none url=https://u/p.tar.gz signature=s"},
      {manifest(R"("version": "1.2.0-rc.1+b7", "notes": "Faster \"export\"\n\té", )"
                R"("pub_date": "2026-01-02T03:04:05Z", )"),
       kPlatform,
       "1.2.0-rc.1+b7 = 1.2.0 [rc,1] notes=\"Faster \"export\"\n\t\xC3\xA9\" "
       "url=https://u/p.tar.gz signature=s"},
      // Absent and null are the same to the page; an empty text is still notes.
      {manifest(R"("version": "0.2.0", "notes": null, "pub_date": null, )"), kPlatform,
       "0.2.0 = 0.2.0 [] notes=none url=https://u/p.tar.gz signature=s"},
      {manifest(R"("version": "0.2.0", "notes": "", )"), kPlatform,
       "0.2.0 = 0.2.0 [] notes=\"\" url=https://u/p.tar.gz signature=s"},
      // Keys the shell does not know are left to newer versions.
      {R"({"signature": 1, "version": "3.0.0", "extra": [1e300, {"x": null}], "platforms": {)"
       R"("darwin-aarch64": {"url": "https://u/mac", "signature": "m"},)"
       R"("linux-x86_64": {"size": 7, "signature": "untrusted comment: x\nRWQ=", "url": ""}}})",
       kPlatform, "3.0.0 = 3.0.0 [] notes=none url= signature=untrusted comment: x\nRWQ="},
      {R"({"version": "3.0.0", "platforms": {)"
       R"("darwin-aarch64": {"url": "https://u/mac", "signature": "m"},)"
       R"("linux-x86_64": {"url": "https://u/linux", "signature": "l"}}})",
       "darwin-aarch64", "3.0.0 = 3.0.0 [] notes=none url=https://u/mac signature=m"},
      // Escapes are decoded before the version is read.
      {manifest(R"("vers\u0069on": "0.\u0032.0", )"), kPlatform,
       "0.2.0 = 0.2.0 [] notes=none url=https://u/p.tar.gz signature=s"},
      {" \r\n\t" + manifest(R"("version": "0.2.0", )") + "\n", kPlatform,
       "0.2.0 = 0.2.0 [] notes=none url=https://u/p.tar.gz signature=s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse_manifest(c.json, c.platform)), c.expected) << c.json;
  }
}

TEST(ReleaseManifest, NamesWhatTheManifestLacksOrHasWrong) {
  using namespace std::string_literals;
  const std::string entry = R"({"url": "https://u/p", "signature": "s"})";
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      // Not JSON: simdjson's own words follow.
      {"", "invalid JSON: Empty: no JSON found"},
      {R"({"version": "0.2.0", )",
       "invalid JSON: The JSON document has an improper structure: "
       "missing or superfluous commas, braces, missing keys, etc."},
      {manifest(R"("version": "0.2.0", )") + "{}",
       "invalid JSON: The JSON document has an improper structure: missing or superfluous "
       "commas, braces, missing keys, etc."},
      {manifest(R"("version": "0.2.0", "notes": "caf)"
                "\xE9"
                R"(", )"),
       "invalid JSON: The input is not valid UTF-8"},
      {manifest(R"("version": "0.2.0", "notes": )" + std::string(2000, '[') +
                std::string(2000, ']') + ", "),
       "invalid JSON: The JSON document was too deep (too many nested objects and arrays)"},
      // Every number is read, even under a key the shell ignores.
      {manifest(R"("version": "0.2.0", "size": 1e400, )"),
       "invalid JSON: Problem while parsing a number"},
      {manifest(R"("version": "0.2.0", "size": 100000000000000000000, )"),
       "invalid JSON: Problem while parsing a number"},
      // Not an object.
      {R"(["0.2.0"])", "the manifest is not a JSON object"},
      {R"("0.2.0")", "the manifest is not a JSON object"},
      {"null", "the manifest is not a JSON object"},
      // The version.
      {manifest(""), "the manifest has no \"version\" string"},
      {manifest(R"("Version": "0.2.0", )"), "the manifest has no \"version\" string"},
      {manifest(R"("version": 2, )"), "the manifest has no \"version\" string"},
      {manifest(R"("version": null, )"), "the manifest has no \"version\" string"},
      {manifest(R"("version": ["0.2.0"], )"), "the manifest has no \"version\" string"},
      {manifest(R"("version": "2", )"), "the manifest's version \"2\" is not semver"},
      {manifest(R"("version": "v0.2.0", )"), "the manifest's version \"v0.2.0\" is not semver"},
      {manifest(R"("version": " 0.2.0", )"), "the manifest's version \" 0.2.0\" is not semver"},
      {manifest(R"("version": "", )"), "the manifest's version \"\" is not semver"},
      {manifest(R"("version": "0.2.0\u0000", )"),
       "the manifest's version \"0.2.0\0\" is not semver"s},
      // Optional texts of the wrong type.
      {manifest(R"("version": "0.2.0", "notes": 7, )"), "the manifest's \"notes\" is not a string"},
      {manifest(R"("version": "0.2.0", "notes": ["a"], )"),
       "the manifest's \"notes\" is not a string"},
      {manifest(R"("version": "0.2.0", "notes": false, )"),
       "the manifest's \"notes\" is not a string"},
      {manifest(R"("version": "0.2.0", "pub_date": 1700000000, )"),
       "the manifest's \"pub_date\" is not a string"},
      // The platforms.
      {R"({"version": "0.2.0"})", "the manifest has no \"platforms\" object"},
      {R"({"version": "0.2.0", "platforms": [)" + entry + "]}",
       "the manifest has no \"platforms\" object"},
      {R"({"version": "0.2.0", "platforms": null})", "the manifest has no \"platforms\" object"},
      {R"({"version": "0.2.0", "platforms": {}})",
       "the manifest has no entry for platform \"linux-x86_64\""},
      {R"({"version": "0.2.0", "platforms": {"darwin-aarch64": )" + entry + "}}",
       "the manifest has no entry for platform \"linux-x86_64\""},
      {R"({"version": "0.2.0", "platforms": {"Linux-x86_64": )" + entry + "}}",
       "the manifest has no entry for platform \"linux-x86_64\""},
      {R"({"version": "0.2.0", "platforms": {"linux-x86_64": "https://u/p"}})",
       "the manifest has no entry for platform \"linux-x86_64\""},
      {R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"signature": "s"}}})",
       "the manifest's \"linux-x86_64\" entry needs a \"url\" and a \"signature\""},
      {R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"url": "https://u/p"}}})",
       "the manifest's \"linux-x86_64\" entry needs a \"url\" and a \"signature\""},
      {R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"url": 1, "signature": "s"}}})",
       "the manifest's \"linux-x86_64\" entry needs a \"url\" and a \"signature\""},
      {R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"url": "u", "signature": null}}})",
       "the manifest's \"linux-x86_64\" entry needs a \"url\" and a \"signature\""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_manifest(c.json, kPlatform);
    EXPECT_EQ(parsed ? "parsed" : parsed.error(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace qv
