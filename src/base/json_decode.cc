/*
 * Parses JSON text into simdjson elements and checks those elements against the types a command
 * expects. A decoder either fills its output and returns true, or writes a failure and returns
 * false. A failure starts with an empty path at the faulty value; the enclosing arrays and records
 * put their index or key in front as the calls return, so the path is complete only at the
 * outermost caller. Records go through one shared walker that works from tables of keys, flags and
 * decoders.
 */
#include "base/json_decode.h"

#include <cmath>
#include <limits>

#include "base/json_syntax.h"
#include "base/json_writer.h"

namespace qv::json {
namespace {

// Documents above this size get a parser of their own so that a worker thread does not
// keep a huge buffer for the rest of the run.
constexpr std::size_t kSharedParserLimit = 16u << 20;

// Paths grow from the inside out: "scale" prefixed with "transform", then "[0]", then "video"
// becomes "video[0].transform.scale". No dot is added before an index or when the path is still
// empty.
void join_path(std::string& path, std::string prefix) {
  if (!path.empty() && path.front() != '[') prefix += '.';
  path.insert(0, prefix);
}

std::string quoted(std::string_view key) {
  std::string out = "\"";
  out += key;
  out += '"';
  return out;
}

std::string array_of(std::size_t n) {
  return "array of " + std::to_string(n) + (n == 1 ? " value" : " values");
}

}  // namespace

void DecodeFailure::prefix_key(std::string_view key) { join_path(path, std::string(key)); }

void DecodeFailure::prefix_index(std::size_t index) {
  join_path(path, "[" + std::to_string(index) + "]");
}

std::string DecodeFailure::text() const { return path.empty() ? problem : path + ": " + problem; }

std::string describe(Element value) {
  using T = simdjson::dom::element_type;
  switch (value.type()) {
    case T::NULL_VALUE:
      return "null";
    case T::BOOL:
      return "boolean";
    case T::INT64:
      return "integer " + std::to_string(int64_t(value));
    // simdjson gives this type only to integers above the int64 maximum.
    case T::UINT64:
      return "integer " + std::to_string(uint64_t(value));
    case T::DOUBLE: {
      std::string text = format_json_number(double(value));
      // The shortest form of 1920.0 is "1920", which would read as an integer in the error text;
      // the suffix keeps the two apart. "1e+30" needs none.
      if (text.find_first_of(".e") == std::string::npos) text += ".0";
      return "number " + text;
    }
    case T::STRING:
      return "string";
    case T::ARRAY:
      return "array";
    case T::OBJECT:
      return "object";
  }
  return "unknown value";
}

DecodeFailure type_mismatch(std::string_view expected, Element found) {
  return {"", "expected " + std::string(expected) + ", found " + describe(found)};
}

// Looks only at a string or at strings directly inside an array; other values pass here and are
// left to the field's decoder. The key test is case-sensitive: "inputPath" matches, "paths" and
// "filepath" do not.
std::optional<DecodeFailure> path_value_problem(std::string_view key, Element value) {
  if (key != "path" && !key.ends_with("Path")) return std::nullopt;
  auto has_nul = [](Element e) {
    std::string_view text;
    return e.get_string().get(text) == simdjson::SUCCESS &&
           text.find('\0') != std::string_view::npos;
  };
  const DecodeFailure failure{"", "a file path must not contain a NUL byte"};
  if (has_nul(value)) return failure;
  simdjson::dom::array items;
  if (value.get_array().get(items) == simdjson::SUCCESS) {
    std::size_t i = 0;
    for (Element item : items) {
      if (has_nul(item)) {
        DecodeFailure at = failure;
        at.prefix_index(i);
        return at;
      }
      ++i;
    }
  }
  return std::nullopt;
}

Result<Document> Document::parse(std::string text) {
  Document doc;
  doc.text_ = std::move(text);
  // simdjson reads a little past the end; reserving the padding avoids a copy.
  doc.text_.reserve(doc.text_.size() + simdjson::SIMDJSON_PADDING);
  thread_local simdjson::dom::parser shared;
  simdjson::dom::parser* parser = &shared;
  // Smaller texts reuse this thread's parser and its buffers; a bigger one gets a parser that the
  // document owns and frees.
  if (doc.text_.size() > kSharedParserLimit) {
    doc.parser_ = std::make_unique<simdjson::dom::parser>();
    parser = doc.parser_.get();
  }
  // The false tells simdjson that the padding is already reserved, so it reads the text in place
  // instead of copying it.
  auto error = parser->parse(doc.text_.data(), doc.text_.size(), false).get(doc.root_);
  if (error != simdjson::SUCCESS) {
    // The parser says what kind of fault, not where: read again to tell the author.
    if (auto fault = find_syntax_fault(doc.text_)) return fail(fault->text());
    return fail(simdjson::error_message(error));
  }
  return doc;
}

bool Decoder<bool>::decode(Element v, bool& out, DecodeFailure& f) {
  if (v.get_bool().get(out) == simdjson::SUCCESS) return true;
  f = type_mismatch(expected(), v);
  return false;
}

bool Decoder<std::string>::decode(Element v, std::string& out, DecodeFailure& f) {
  std::string_view text;
  if (v.get_string().get(text) == simdjson::SUCCESS) {
    out.assign(text);
    return true;
  }
  f = type_mismatch(expected(), v);
  return false;
}

bool Decoder<std::uint32_t>::decode(Element v, std::uint32_t& out, DecodeFailure& f) {
  // Only a JSON integer counts: 1920.0 is a fraction-typed number even though it is whole.
  if (v.type() == simdjson::dom::element_type::INT64) {
    // Integers above the int64 maximum have the type UINT64 and fall through to the mismatch,
    // which suits them as they exceed 4294967295 anyway.
    int64_t n = int64_t(v);
    if (n >= 0 && n <= int64_t{std::numeric_limits<std::uint32_t>::max()}) {
      out = static_cast<std::uint32_t>(n);
      return true;
    }
  }
  f = type_mismatch(expected(), v);
  return false;
}

bool Decoder<double>::decode(Element v, double& out, DecodeFailure& f) {
  using T = simdjson::dom::element_type;
  switch (v.type()) {
    case T::DOUBLE:
      out = double(v);
      return true;
    case T::INT64:
      out = static_cast<double>(int64_t(v));
      return true;
    case T::UINT64:
      out = static_cast<double>(uint64_t(v));
      return true;
    default:
      f = type_mismatch(expected(), v);
      return false;
  }
}

bool Decoder<std::vector<std::uint8_t>>::decode(Element v, std::vector<std::uint8_t>& out,
                                                DecodeFailure& f) {
  simdjson::dom::array array;
  if (v.get_array().get(array) != simdjson::SUCCESS) {
    f = type_mismatch(expected(), v);
    return false;
  }
  out.clear();
  // Only a hint: simdjson caps the count it reports at 16777215, and push_back grows the vector
  // beyond that.
  out.reserve(array.size());
  std::size_t i = 0;
  for (Element item : array) {
    int64_t n;
    if (item.get_int64().get(n) != simdjson::SUCCESS || n < 0 || n > 255 ||
        item.type() != simdjson::dom::element_type::INT64) {
      f = type_mismatch("byte (an integer from 0 to 255)", item);
      f.prefix_index(i);
      return false;
    }
    out.push_back(static_cast<std::uint8_t>(n));
    ++i;
  }
  return true;
}

namespace detail {

// Fills the record behind out, which must be of the type the decoders cast it to. The three tables
// run parallel in declaration order, and count must not exceed 64, the size of the seen set.
// Fields decoded before a failure stay written.
bool decode_record_fields(Element v, std::string_view record_name, const std::string_view* keys,
                          const bool* required, std::size_t count, void* out,
                          bool (*const* decoders)(Element, void*, DecodeFailure&),
                          DecodeFailure& f) {
  using T = simdjson::dom::element_type;
  if (v.type() == T::OBJECT) {
    std::bitset<64> seen;
    for (auto [key, value] : simdjson::dom::object(v)) {
      std::size_t i = 0;
      while (i < count && keys[i] != key) ++i;
      if (i == count) continue;  // unknown keys are ignored
      // A repeat is refused before it is decoded, so it cannot overwrite the first value.
      if (seen[i]) {
        f = {"", "duplicate field " + quoted(key)};
        return false;
      }
      seen[i] = true;
      if (auto problem = path_value_problem(key, value)) {
        f = std::move(*problem);
        f.prefix_key(key);
        return false;
      }
      if (!decoders[i](value, out, f)) {
        f.prefix_key(key);
        return false;
      }
    }
    // Absent defaulted fields are left untouched and keep the value the record already had; of
    // several missing required ones, the first declared is named.
    for (std::size_t i = 0; i < count; ++i) {
      if (required[i] && !seen[i]) {
        f = {"", "missing field " + quoted(keys[i])};
        return false;
      }
    }
    return true;
  }
  if (v.type() == T::ARRAY) {
    std::size_t i = 0;
    for (Element value : simdjson::dom::array(v)) {
      // Tested before keys[i] is read, since a surplus value has no table entry.
      if (i == count) {
        f = {"", array_of(simdjson::dom::array(v).size()) + " is too long: " +
                     std::string(record_name) + " has " + std::to_string(count) + " fields"};
        return false;
      }
      if (auto problem = path_value_problem(keys[i], value)) {
        f = std::move(*problem);
        f.prefix_key(keys[i]);
        return false;
      }
      if (!decoders[i](value, out, f)) {
        f.prefix_key(keys[i]);
        return false;
      }
      ++i;
    }
    // Values match fields by position, so only trailing fields can be left out. With a and b
    // required and c defaulted, two values pass, while one value fails naming b.
    for (std::size_t j = i; j < count; ++j) {
      if (required[j]) {
        f = {"", array_of(i) + " is too short: field " + quoted(keys[j]) + " is required"};
        return false;
      }
    }
    return true;
  }
  f = {"",
       "expected " + std::string(record_name) + " (an object or an array), found " + describe(v)};
  return false;
}

}  // namespace detail
}  // namespace qv::json
