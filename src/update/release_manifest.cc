/*
 * Turns the manifest's JSON into a Release for one platform with simdjson's DOM parser. The
 * document is parsed whole, then the version, the optional texts and the platform's entry are
 * checked in that order, and the first problem becomes the error. Entries for other platforms are
 * not looked at.
 */
#include "update/release_manifest.h"

#include <simdjson.h>

#include <utility>

#include "base/utf8.h"

namespace qv {

Result<Release> parse_manifest(std::string_view json, const std::string& platform) {
  // The string views read below point into memory the parser owns, so it must live until their
  // text is copied into `release`.
  simdjson::dom::parser parser;
  simdjson::padded_string padded(json);
  simdjson::dom::object root;
  // simdjson's success code is zero, so a true condition here and below means failure.
  if (auto error = parser.parse(padded).get(root)) {
    if (error == simdjson::INCORRECT_TYPE) return fail("the manifest is not a JSON object");
    return fail(std::string("invalid JSON: ") + simdjson::error_message(error));
  }

  std::string_view version;
  if (root["version"].get(version)) return fail("the manifest has no \"version\" string");
  auto parsed = parse_version(version);
  if (!parsed) return fail("the manifest's version \"" + utf8_lossy(version) + "\" is not semver");

  // Optional texts: absent or null are the same thing to the page.
  auto optional_string = [&](const char* key, std::optional<std::string>* out) -> Result<void> {
    simdjson::dom::element element;
    // A missing key is reported as an error by get, which is why it returns success here.
    if (root[key].get(element) || element.is_null()) return {};
    std::string_view text;
    if (element.get(text)) {
      return fail(std::string("the manifest's \"") + key + "\" is not a string");
    }
    if (out) *out = std::string(text);
    return {};
  };
  Release release;
  QV_TRY(optional_string("notes", &release.notes));
  // With no place to store it, the date is still checked to be a string, then dropped.
  QV_TRY(optional_string("pub_date", nullptr));

  simdjson::dom::object platforms;
  if (root["platforms"].get(platforms)) return fail("the manifest has no \"platforms\" object");
  simdjson::dom::object entry;
  if (platforms[platform].get(entry)) {
    return fail("the manifest has no entry for platform \"" + platform + "\"");
  }
  std::string_view url;
  std::string_view signature;
  if (entry["url"].get(url) || entry["signature"].get(signature)) {
    return fail("the manifest's \"" + platform + "\" entry needs a \"url\" and a \"signature\"");
  }
  release.version = std::string(version);
  release.parsed = std::move(*parsed);
  release.url = std::string(url);
  release.signature = std::string(signature);
  return release;
}

}  // namespace qv
