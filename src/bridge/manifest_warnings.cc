/*
 * Walks parsed JSON in step with the compile-time record schemas to find keys that the manifest's
 * records lack, then joins those findings with warnings about values and fonts. The C++ type at
 * each place picks the KeyWalk that handles it, and JSON of another shape is passed over without a
 * warning. Each finding carries the path the walk built on its way down. bounded_warnings later
 * reduces such paths to kinds, so that one repeated slip does not flood the list.
 */
#include "bridge/manifest_warnings.h"

#include "export/text_fonts.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

namespace qv {
namespace {

// Declared ahead of walk(), because walk() and the KeyWalk specializations call each other.
template <class T>
struct KeyWalk;

// Walks `value` as a T, adding a warning for each key no record of it has.
template <class T>
void walk(json::Element value, const std::string& path, std::vector<ManifestWarning>& out) {
  KeyWalk<T>::walk(value, path, out);
}

// Numbers, strings, booleans and bytes hold no keys.
template <class T>
struct KeyWalk {
  static void walk(json::Element, const std::string&, std::vector<ManifestWarning>&) {}
};

template <class T>
struct KeyWalk<std::optional<T>> {
  static void walk(json::Element value, const std::string& path,
                   std::vector<ManifestWarning>& out) {
    // Qualified, since the member walk hides the function template of that name. A null goes on to
    // T's walk, which finds no array or object in it and adds nothing.
    qv::walk<T>(value, path, out);
  }
};

template <class T>
struct KeyWalk<std::vector<T>> {
  static void walk(json::Element value, const std::string& path,
                   std::vector<ManifestWarning>& out) {
    simdjson::dom::array items;
    if (value.get_array().get(items) != simdjson::SUCCESS) return;
    std::size_t index = 0;
    for (json::Element item : items) {
      qv::walk<T>(item, path + "[" + std::to_string(index++) + "]", out);
    }
  }
};

template <class R>
requires requires { json::RecordSchema<R>::fields; }
struct KeyWalk<R> {
  static void walk(json::Element value, const std::string& path,
                   std::vector<ManifestWarning>& out) {
    simdjson::dom::object object;
    // A record written as an array of its fields stops the walk here, as does a null.
    if (value.get_object().get(object) != simdjson::SUCCESS) return;
    // The schema's field keys gathered at compile time, as the candidates for nearest_name.
    static constexpr auto keys = std::apply(
        [](const auto&... field) {
          return std::array<std::string_view, sizeof...(field)>{field.key...};
        },
        json::RecordSchema<R>::fields);
    for (const auto& member : object) {
      // Named copies: a lambda may not capture a structured binding (before C++20's fix).
      const std::string_view key = member.key;
      const json::Element item = member.value;
      // The root's path is empty, so its keys get no leading dot: "overlays", then
      // "overlays[0].color".
      const std::string here = path.empty() ? std::string(key) : path + "." + std::string(key);
      bool known = false;
      // Fields differ in type, so a fold visits them instead of a loop. The one whose key matches
      // gives its member's type, stripped of reference and const, to choose the next KeyWalk.
      std::apply(
          [&](const auto&... field) {
            ((field.key == key
                  ? (known = true,
                     qv::walk<std::remove_cvref_t<decltype(std::declval<R>().*(field.member))>>(
                         item, here, out))
                  : void()),
             ...);
          },
          json::RecordSchema<R>::fields);
      // The value under an unknown key is not walked, so a whole misplaced object gives one
      // warning.
      if (known) continue;
      std::string message = "unknown key \"" + std::string(key) + "\": ignored";
      if (auto near = nearest_name(key, keys)) message += "; did you mean \"" + *near + "\"?";
      out.push_back({here, std::move(message)});
    }
  }
};

}  // namespace

std::vector<ManifestWarning> unknown_keys(json::Element root) {
  std::vector<ManifestWarning> out;
  walk<RenderManifest>(root, "", out);
  return out;
}

std::vector<ManifestWarning> check_manifest(const CheckedManifest& checked) {
  std::vector<ManifestWarning> out = checked.unknown_keys;
  for (ManifestWarning& warning : value_warnings(checked.manifest)) {
    out.push_back(std::move(warning));
  }
  return out;
}

namespace {

// The path with what is inside each pair of brackets left out: one name for a field of
// every item of a list.
std::string warning_kind(std::string_view path) {
  std::string kind;
  bool in_index = false;
  for (char c : path) {
    if (c == '[') in_index = true;
    // Tested before the closing bracket resets in_index, so that bracket is dropped with the index
    // and "[]" stands for both: "overlays[12].color" becomes "overlays[].color".
    if (!in_index) kind += c;
    if (c == ']') {
      kind += "[]";
      in_index = false;
    }
  }
  return kind;
}

}  // namespace

std::vector<ManifestWarning> bounded_warnings(std::vector<ManifestWarning> warnings,
                                              std::size_t per_kind) {
  std::vector<ManifestWarning> kept;
  std::vector<std::pair<std::string, std::size_t>> seen;  // kinds in order of first sight
  for (ManifestWarning& warning : warnings) {
    std::string kind = warning_kind(warning.path);
    auto found = std::find_if(seen.begin(), seen.end(),
                              [&kind](const auto& entry) { return entry.first == kind; });
    if (found == seen.end()) {
      seen.emplace_back(std::move(kind), 0);
      // emplace_back may reallocate and invalidate `found`, so it is taken again.
      found = std::prev(seen.end());
    }
    // Counts dropped warnings too: with per_kind 5 and 8 of a kind, counts 0 to 4 are kept and the
    // total ends at 8.
    if (found->second++ < per_kind) kept.push_back(std::move(warning));
  }
  for (const auto& [kind, count] : seen) {
    // Also keeps the unsigned subtraction below from wrapping; 8 seen with 5 kept leaves 3 more.
    if (count <= per_kind) continue;
    const std::size_t more = count - per_kind;
    kept.push_back({kind, std::to_string(more) + " more warning" + (more == 1 ? "" : "s") +
                              " like the " + std::to_string(per_kind) + " above"});
  }
  return kept;
}

std::vector<ManifestWarning> with_font_warnings(std::vector<ManifestWarning> warnings,
                                                const RenderManifest& manifest,
                                                const FontDirs& fonts) {
  for (ManifestWarning& warning : text_font_warnings(manifest, fonts)) {
    warnings.push_back(std::move(warning));
  }
  return warnings;
}

std::vector<ManifestWarning> manifest_warnings(const RenderManifest& manifest,
                                               std::string_view json) {
  CheckedManifest checked{manifest, {}};
  if (!json.empty()) {
    // Text that does not parse adds no key warnings, and the values are still checked. The
    // document has to stay alive during the walk, because its elements point into it.
    if (auto document = json::Document::parse(std::string(json))) {
      checked.unknown_keys = unknown_keys(document->root());
    }
  }
  return check_manifest(checked);
}

}  // namespace qv
