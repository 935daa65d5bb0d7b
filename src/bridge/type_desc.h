// Descriptions of the C++ types the command table decodes and encodes, for the page's typed
// API and the manifest's JSON Schema (bridge/page_api.h).
//
// They are taken from the argument and reply types of the command bodies and from the same
// RecordSchemas the decoder and the encoder walk, so a changed type or field changes its
// description with it. A type that has no description here fails to compile.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json_decode.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "export/vocabulary.h"

namespace qv::api {

struct TypeDesc;
// A description is reached through a function so that records can name each other in any
// order; each one is built once.
using TypeRef = const TypeDesc& (*)();

enum class Kind { null, boolean, number, integer, string, array, optional, record };

struct FieldDesc {
  std::string_view key;
  TypeRef type;
  bool required;
  // A defaulted field's value when the key is absent, as JSON; "" for required fields.
  std::string default_json;
};

struct TypeDesc {
  Kind kind = Kind::null;
  // Integers: the range of the C++ type, which is the range the decoder accepts.
  std::int64_t min = 0;
  std::uint64_t max = 0;
  TypeRef item = nullptr;  // array items; the value of an optional
  std::string_view record_name;
  std::vector<FieldDesc> fields;
};

template <class T>
const TypeDesc& describe();

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class>
constexpr bool kNoDescription = false;

template <class R>
std::vector<FieldDesc> record_fields() {
  std::vector<FieldDesc> out;
  const R defaults{};
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              using T = std::remove_cvref_t<decltype(defaults.*(field.member))>;
              out.push_back({field.key, &describe<T>, field.required,
                             field.required ? std::string() : to_json(defaults.*(field.member))});
            }(),
            ...);
      },
      json::RecordSchema<R>::fields);
  return out;
}

template <class T>
TypeDesc make_desc() {
  TypeDesc d;
  if constexpr (std::is_void_v<T>) {
    d.kind = Kind::null;  // Result<void> replies null
  } else if constexpr (std::is_same_v<T, bool>) {
    d.kind = Kind::boolean;
  } else if constexpr (std::is_same_v<T, std::string>) {
    d.kind = Kind::string;
  } else if constexpr (std::is_integral_v<T>) {
    d.kind = Kind::integer;
    d.min = static_cast<std::int64_t>(std::numeric_limits<T>::min());
    d.max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  } else if constexpr (std::is_floating_point_v<T>) {
    d.kind = Kind::number;
  } else if constexpr (IsOptional<T>::value) {
    d.kind = Kind::optional;
    d.item = &describe<typename T::value_type>;
  } else if constexpr (IsVector<T>::value) {
    d.kind = Kind::array;
    d.item = &describe<typename T::value_type>;
  } else if constexpr (requires { json::RecordSchema<T>::fields; }) {
    d.kind = Kind::record;
    d.record_name = json::RecordSchema<T>::name;
    d.fields = record_fields<T>();
  } else {
    static_assert(kNoDescription<T>, "no page API description for this type");
  }
  return d;
}

// Result<T> -> T.
template <class R>
struct ResultValue;
template <class T>
struct ResultValue<Result<T>> {
  using type = T;
};

}  // namespace detail

template <class T>
const TypeDesc& describe() {
  static const TypeDesc desc = detail::make_desc<T>();
  return desc;
}

// What a record's field means to the page: its unit and range, and for a string field that
// takes names, the list they come from. The page's types and the schema carry these beside
// the types; the renderer is what they describe.
struct FieldDoc {
  std::string_view record;
  std::string_view key;
  std::string_view text;
  const vocabulary::Vocabulary* names = nullptr;
};

namespace detail {

// Never defined: a row that calls one of these is not a constant expression, so it fails to
// compile with the function's name in the message.
void field_doc_names_no_field_of_its_record();
void field_doc_gives_names_to_a_field_that_is_no_string();

template <class R, class T>
constexpr bool is_string_field(const json::Field<R, T>&) {
  return std::is_same_v<T, std::string>;
}

}  // namespace detail

namespace detail {

// Fails the build unless `key` names one of R's fields, and a string one if it takes names.
// (Whether names are given comes as a flag: a constant expression may not compare their
// address with null when the build checks undefined behaviour.)
template <class R>
consteval void check_field_doc(std::string_view key, bool takes_names) {
  bool found = false, is_string = false;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              if (field.key != key) return;
              found = true;
              is_string = is_string_field(field);
            }(),
            ...);
      },
      json::RecordSchema<R>::fields);
  if (!found) field_doc_names_no_field_of_its_record();
  if (takes_names && !is_string) field_doc_gives_names_to_a_field_that_is_no_string();
}

}  // namespace detail

// A FieldDoc for R's field `key`, checked against R's RecordSchema while compiling: the key
// must name one of its fields.
template <class R>
consteval FieldDoc field_doc(std::string_view key, std::string_view text) {
  detail::check_field_doc<R>(key, false);
  return {json::RecordSchema<R>::name, key, text, nullptr};
}

// The same for a string field that takes `names`; only a string field does.
template <class R>
consteval FieldDoc field_doc(std::string_view key, std::string_view text,
                             const vocabulary::Vocabulary& names) {
  detail::check_field_doc<R>(key, true);
  return {json::RecordSchema<R>::name, key, text, &names};
}

struct ArgDesc {
  std::string_view key;
  TypeRef type;
};

// An event the shell sends the page, with the type of its payload.
template <class Payload>
struct PageEvent {
  std::string_view name;
};

struct EventDesc {
  std::string_view name;
  TypeRef payload;
};

template <class Payload>
EventDesc event_desc(PageEvent<Payload> event) {
  return {event.name, &describe<Payload>};
}

}  // namespace qv::api
