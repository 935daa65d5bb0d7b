// Decoding of command arguments from JSON into typed values.
//
// Everything here comes from a web page and is untrusted: each value is checked against
// its declared type, and a failure says where (a path such as "video[0].transform.scale")
// and what was wrong ("expected number, found string"). Records may arrive as an object
// or as an array of their fields in declaration order; unknown keys are ignored and a key
// given twice is an error.
#pragma once

#include <simdjson.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"

namespace qv::json {

using Element = simdjson::dom::element;

struct DecodeFailure {
  std::string path;     // "" at the value itself, else "key", "[3]", "key[3].other", ...
  std::string problem;  // "expected number, found string"

  void prefix_key(std::string_view key);
  void prefix_index(std::size_t index);
  std::string text() const;
};

// What a value was, for error texts: "null", "boolean", "integer -1", "number 720.5",
// "string", "array", "object". Strings are not quoted back: they may be large or private.
std::string describe(Element value);
DecodeFailure type_mismatch(std::string_view expected, Element found);

// File paths to open arrive as plain strings under keys named "path" or "...Path". One
// holding a NUL byte would be cut short at the NUL by the operating system and name another
// file than the text says ("real.mp4\0/../x" opens real.mp4), so such a value is refused
// wherever arguments and records are decoded. The problem, if `value` under `key` is one.
// ("paths" of paths_exist is a question, not a file to open: such a path there is answered
// false.)
std::optional<DecodeFailure> path_value_problem(std::string_view key, Element value);

// A parsed JSON text. The elements point into the parser, so they live as long as this. A
// text that is not JSON fails with where and why (json_syntax.h).
class Document {
 public:
  static Result<Document> parse(std::string text);
  Element root() const { return root_; }

 private:
  std::string text_;
  std::unique_ptr<simdjson::dom::parser> parser_;
  Element root_;
};

// Decoder<T>::decode(value, out, failure) -> bool, and Decoder<T>::expected(), for each
// argument and field type.
template <class T, class Enable = void>
struct Decoder;

template <>
struct Decoder<bool> {
  static std::string_view expected() { return "bool"; }
  static bool decode(Element v, bool& out, DecodeFailure& f);
};

template <>
struct Decoder<std::string> {
  static std::string_view expected() { return "string"; }
  static bool decode(Element v, std::string& out, DecodeFailure& f);
};

template <>
struct Decoder<std::uint32_t> {
  static std::string_view expected() { return "u32 (an integer from 0 to 4294967295)"; }
  static bool decode(Element v, std::uint32_t& out, DecodeFailure& f);
};

template <>
struct Decoder<double> {
  static std::string_view expected() { return "number"; }
  static bool decode(Element v, double& out, DecodeFailure& f);
};

// Arrays of bytes (recordings) can be large: decoded in one tight loop.
template <>
struct Decoder<std::vector<std::uint8_t>> {
  static std::string_view expected() { return "array of bytes (integers from 0 to 255)"; }
  static bool decode(Element v, std::vector<std::uint8_t>& out, DecodeFailure& f);
};

template <class T>
struct Decoder<std::vector<T>> {
  static std::string expected() { return "array of " + std::string(Decoder<T>::expected()); }
  static bool decode(Element v, std::vector<T>& out, DecodeFailure& f) {
    simdjson::dom::array array;
    if (v.get_array().get(array) != simdjson::SUCCESS) {
      f = type_mismatch(expected(), v);
      return false;
    }
    out.clear();
    std::size_t i = 0;
    for (Element item : array) {
      if (!Decoder<T>::decode(item, out.emplace_back(), f)) {
        f.prefix_index(i);
        return false;
      }
      ++i;
    }
    return true;
  }
};

// "X or null": absent or null both mean none.
template <class T>
struct Decoder<std::optional<T>> {
  static std::string expected() { return std::string(Decoder<T>::expected()) + " or null"; }
  static bool decode(Element v, std::optional<T>& out, DecodeFailure& f) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return Decoder<T>::decode(v, out.emplace(), f);
  }
};

// Records: a record type R declares its fields once, in declaration order, with
//
//   template <> struct RecordSchema<R> {
//     static constexpr std::string_view name = "R";
//     static constexpr auto fields = std::make_tuple(required("a", &R::a), defaulted("b", &R::b));
//   };
//
// A defaulted field keeps the value R's member initialiser gave it when the key is absent.
// A schema may also refuse a record whose fields decoded but cannot be used together or at
// all, with a `static std::optional<DecodeFailure> check(const R&)` naming the field.
template <class R>
struct RecordSchema;

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  bool required;
};

template <class R, class T>
constexpr Field<R, T> required(std::string_view key, T R::*member) {
  return {key, member, true};
}
template <class R, class T>
constexpr Field<R, T> defaulted(std::string_view key, T R::*member) {
  return {key, member, false};
}

namespace detail {

template <class R>
constexpr std::size_t field_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(RecordSchema<R>::fields)>>;

template <class R, std::size_t I>
bool decode_field(Element v, R& out, DecodeFailure& f) {
  constexpr auto field = std::get<I>(RecordSchema<R>::fields);
  using T = std::remove_cvref_t<decltype(out.*(field.member))>;
  return Decoder<T>::decode(v, out.*(field.member), f);
}

template <class R, std::size_t... I>
constexpr auto field_decoders(std::index_sequence<I...>) {
  return std::array<bool (*)(Element, R&, DecodeFailure&), sizeof...(I)>{&decode_field<R, I>...};
}
template <class R, std::size_t... I>
constexpr auto field_keys(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(RecordSchema<R>::fields).key...};
}
template <class R, std::size_t... I>
constexpr auto field_required(std::index_sequence<I...>) {
  return std::array<bool, sizeof...(I)>{std::get<I>(RecordSchema<R>::fields).required...};
}

bool decode_record_fields(Element v, std::string_view record_name, const std::string_view* keys,
                          const bool* required, std::size_t count, void* out,
                          bool (*const* decoders)(Element, void*, DecodeFailure&),
                          DecodeFailure& f);

}  // namespace detail

template <class R>
struct Decoder<R, std::void_t<decltype(RecordSchema<R>::fields)>> {
  static std::string expected() {
    return std::string(RecordSchema<R>::name) + " (an object or an array)";
  }
  static bool decode(Element v, R& out, DecodeFailure& f) {
    constexpr std::size_t n = detail::field_count<R>;
    static_assert(n <= 64, "records are checked for duplicate keys with a 64-bit set");
    static constexpr auto keys = detail::field_keys<R>(std::make_index_sequence<n>{});
    static constexpr auto required = detail::field_required<R>(std::make_index_sequence<n>{});
    static constexpr auto typed = detail::field_decoders<R>(std::make_index_sequence<n>{});
    // The shared walker works on untyped pointers; each entry casts back to R.
    static const auto untyped = [] {
      std::array<bool (*)(Element, void*, DecodeFailure&), n> table{};
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((table[I] = [](Element e, void* o,
                        DecodeFailure& fl) { return typed[I](e, *static_cast<R*>(o), fl); }),
         ...);
      }
      (std::make_index_sequence<n>{});
      return table;
    }();
    if (!detail::decode_record_fields(v, RecordSchema<R>::name, keys.data(), required.data(), n,
                                      &out, untyped.data(), f)) {
      return false;
    }
    if constexpr (requires { RecordSchema<R>::check(out); }) {
      if (auto problem = RecordSchema<R>::check(out)) {
        f = std::move(*problem);
        return false;
      }
    }
    return true;
  }
};

}  // namespace qv::json

namespace qv {

// Records are written with the same schema they are read with: an object with the keys in
// declaration order.
template <class R>
requires requires { json::RecordSchema<R>::fields; }
void write_json(JsonWriter& w, const R& record) {
  w.begin_object();
  std::apply(
      [&](const auto&... field) {
        ((w.key(field.key), write_json(w, record.*(field.member))), ...);
      },
      json::RecordSchema<R>::fields);
  w.end_object();
}

}  // namespace qv
