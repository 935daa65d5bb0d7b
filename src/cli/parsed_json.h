// A reply or event payload read by the command line: parsed once, then read as typed values.
#pragma once

#include <simdjson.h>

#include <optional>
#include <string>

#include "base/json_decode.h"

namespace qv {

// Each reader gives the value decoded as a command's argument would be, or none when the
// text is not JSON or the value is absent or of another type. Replies and payloads are
// ours, so callers take none as the empty value. Owns its parser, so that two can be alive
// at once.
class ParsedJson {
 public:
  explicit ParsedJson(const std::string& json) {
    parsed_ = parser_.parse(json).get(root_) == simdjson::SUCCESS;
  }
  ParsedJson(const ParsedJson&) = delete;
  ParsedJson& operator=(const ParsedJson&) = delete;

  // The whole value.
  template <class T>
  std::optional<T> value() const {
    return parsed_ ? decode<T>(root_) : std::nullopt;
  }
  // The member `key` of an object.
  template <class T>
  std::optional<T> field(const char* key) const {
    json::Element member;
    if (!parsed_ || root_[key].get(member) != simdjson::SUCCESS) return std::nullopt;
    return decode<T>(member);
  }

 private:
  template <class T>
  static std::optional<T> decode(json::Element element) {
    T out{};
    json::DecodeFailure failure;
    if (!json::Decoder<T>::decode(element, out, failure)) return std::nullopt;
    return out;
  }

  simdjson::dom::parser parser_;
  json::Element root_;
  bool parsed_ = false;
};

}  // namespace qv
