// A small typed JSON writer for replies and event payloads.
//
// Keys come out in the order they are written, which is the order the page expects.
// Strings are written as valid UTF-8 whatever bytes they hold (invalid sequences become
// U+FFFD), and non-finite numbers, which JSON cannot carry, become null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qv {

class JsonWriter {
 public:
  void null();
  void boolean(bool value);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void number(double value);
  void string(std::string_view value);

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  bool need_comma_ = false;
};

// The shortest text that reads back as the same double, as a reply carries it: "0.1",
// "1920", "1e+21".
std::string format_json_number(double value);

// write_json overloads for the value types replies are made of. Records add their own
// overload next to their definition in the bridge.
inline void write_json(JsonWriter& w, bool v) { w.boolean(v); }
inline void write_json(JsonWriter& w, double v) { w.number(v); }
inline void write_json(JsonWriter& w, std::string_view v) { w.string(v); }
inline void write_json(JsonWriter& w, const std::string& v) { w.string(v); }
inline void write_json(JsonWriter& w, const char* v) { w.string(v); }
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) void write_json(JsonWriter& w, T v) {
  if constexpr (std::is_signed_v<T>) {
    w.integer(v);
  } else {
    w.unsigned_integer(v);
  }
}
template <class T>
void write_json(JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    write_json(w, *v);
  } else {
    w.null();
  }
}
template <class T>
void write_json(JsonWriter& w, const std::vector<T>& values) {
  w.begin_array();
  for (const auto& v : values) write_json(w, static_cast<const T&>(v));
  w.end_array();
}

template <class T>
std::string to_json(const T& value) {
  JsonWriter w;
  write_json(w, value);
  return w.take();
}

}  // namespace qv
