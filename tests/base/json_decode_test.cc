/*
 * Exercises the JSON decoder through two sample records, from text to either a filled struct or an
 * exact error message. The schemas below tie JSON names to struct members, and the decode helper
 * runs the parser and then the decoder they drive. Tables of cases cover accepted shapes, error
 * wording and byte arrays, while the last test calls the parser alone.
 */
#include "base/json_decode.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

struct Inner {
  double scale = 0;
  std::string label;
};

struct Outer {
  std::string path;
  std::uint32_t width = 0;
  // Not zero, so a case that leaves speed out can tell this initializer from a zeroed value.
  double speed = 1.0;
  bool flag = false;
  std::optional<Inner> inner;
  std::vector<Inner> list;
};

}  // namespace
}  // namespace qv

namespace qv::json {
// A specialization has to sit in a namespace enclosing its template, hence the break in the
// unnamed one, and has to come before the first decode that uses it.
template <>
struct RecordSchema<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields =
      std::make_tuple(required("scale", &Inner::scale), defaulted("label", &Inner::label));
};
template <>
struct RecordSchema<Outer> {
  static constexpr std::string_view name = "Outer";
  // The order here is also the order of values in the array form: in ["a",1920,2.5] the third
  // value is speed. Moving an entry changes what such arrays mean.
  static constexpr auto fields =
      std::make_tuple(required("path", &Outer::path), required("width", &Outer::width),
                      defaulted("speed", &Outer::speed), defaulted("flag", &Outer::flag),
                      defaulted("inner", &Outer::inner), defaulted("list", &Outer::list));
};
}  // namespace qv::json

namespace qv {
namespace {

// Folds both stages into one Result. The "parse: " prefix keeps a parser rejection apart from a
// decoder failure, so a malformed case cannot pass for an expected decoding error. The value
// starts from its member initializers, which is what absent defaulted fields are left with.
template <class T>
Result<T> decode(std::string text) {
  auto doc = json::Document::parse(std::move(text));
  if (!doc) return fail("parse: " + doc.error());
  T value{};
  json::DecodeFailure failure;
  if (!json::Decoder<T>::decode(doc->root(), value, failure)) return fail(failure.text());
  return value;
}

TEST(JsonDecode, RecordsFromObjectsAndArraysWithDefaults) {
  struct Case {
    const char* json;
    double speed;
    bool flag;
    std::optional<double> inner_scale;
    std::size_t list_size;
  };
  // Objects may list fields in any order and carry unknown ones, such as "comment"; arrays go by
  // position and may stop early once the required fields are there. Both forms mix when nested: in
  // the fifth case the list holds [1.5] and an object, hence size 2. The width 4294967295 is the
  // largest that fits 32 bits.
  const Case cases[] = {
      {R"({"path":"a","width":1920})", 1.0, false, std::nullopt, 0},
      {R"(["a",1920])", 1.0, false, std::nullopt, 0},
      {R"({"width":1920,"path":"a","comment":"ignored","speed":3})", 3.0, false, std::nullopt, 0},
      {R"({"path":"a","width":1920,"inner":null,"flag":true})", 1.0, true, std::nullopt, 0},
      {R"(["a",1920,2.5,true,{"scale":3},[[1.5],{"scale":2,"label":"x"}]])", 2.5, true, 3.0, 2},
      {R"({"path":"a","width":4294967295,"inner":[0.5,"l"]})", 1.0, false, 0.5, 0},
  };
  for (const auto& c : cases) {
    auto outer = decode<Outer>(c.json);
    ASSERT_TRUE(outer) << c.json << ": " << outer.error();
    EXPECT_EQ(outer->path, "a");
    EXPECT_EQ(outer->speed, c.speed) << c.json;
    EXPECT_EQ(outer->flag, c.flag) << c.json;
    // Compared as optionals so that an absent inner record differs from one whose scale is 0.
    EXPECT_EQ(outer->inner ? std::optional(outer->inner->scale) : std::nullopt, c.inner_scale)
        << c.json;
    EXPECT_EQ(outer->list.size(), c.list_size) << c.json;
  }
}

TEST(JsonDecode, FailuresNameThePathTheExpectedAndTheFoundType) {
  const std::string u32 = "expected u32 (an integer from 0 to 4294967295), found ";
  struct Case {
    const char* json;
    std::string error;
  };
  // Number spelling counts: 1920.0 is refused for an integer field though its value is whole. Null
  // is refused for speed and list, while the optional inner accepts it in the test above. Nested
  // failures build up a path, as in list[1].scale for the second element, and a missing field is
  // reported under the record that lacks it. Unlike an unknown object key, a surplus array value
  // is an error.
  const Case cases[] = {
      {R"({"path":"a","width":1920.0})", "width: " + u32 + "number 1920.0"},
      {R"({"path":"a","width":720.5})", "width: " + u32 + "number 720.5"},
      {R"({"path":"a","width":-1})", "width: " + u32 + "integer -1"},
      {R"({"path":"a","width":4294967296})", "width: " + u32 + "integer 4294967296"},
      {R"({"path":"a","width":"1920"})", "width: " + u32 + "string"},
      {R"({"path":"a"})", "missing field \"width\""},
      {R"({"path":"a","path":"b","width":1})", "duplicate field \"path\""},
      {R"({"path":null,"width":1})", "path: expected string, found null"},
      {R"({"path":"a","width":1,"speed":true})", "speed: expected number, found boolean"},
      {R"({"path":"a","width":1,"speed":null})", "speed: expected number, found null"},
      {R"({"path":"a","width":1,"list":null})",
       "list: expected array of Inner (an object or an array), found null"},
      {R"({"path":"a","width":1,"list":[{"scale":1},{"scale":"x"}]})",
       "list[1].scale: expected number, found string"},
      {R"({"path":"a","width":1,"inner":{"label":"x"}})", "inner: missing field \"scale\""},
      {R"({"path":"a","width":1,"list":[[1,"a","extra"]]})",
       "list[0]: array of 3 values is too long: Inner has 2 fields"},
      {R"(["a"])", "array of 1 value is too short: field \"width\" is required"},
      {R"("a")", "expected Outer (an object or an array), found string"},
  };
  for (const auto& c : cases) {
    auto outer = decode<Outer>(c.json);
    ASSERT_FALSE(outer) << c.json;
    EXPECT_EQ(outer.error(), c.error) << c.json;
  }
}

TEST(JsonDecode, Bytes) {
  auto bytes = decode<std::vector<std::uint8_t>>("[0,255,16]");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0, 255, 16}));

  const std::string byte = "expected byte (an integer from 0 to 255), found ";
  struct Case {
    const char* json;
    std::string error;
  };
  // The index in each message is that of the first bad element: in [1,256] the 1 passes and 256
  // fails at [1].
  const Case cases[] = {
      {"[1,256]", "[1]: " + byte + "integer 256"},
      {"[-1]", "[0]: " + byte + "integer -1"},
      {"[1.0]", "[0]: " + byte + "number 1.0"},
      {"[\"1\"]", "[0]: " + byte + "string"},
      {"{}", "expected array of bytes (integers from 0 to 255), found object"},
  };
  for (const auto& c : cases) {
    auto decoded = decode<std::vector<std::uint8_t>>(c.json);
    ASSERT_FALSE(decoded) << c.json;
    EXPECT_EQ(decoded.error(), c.error);
  }
}

TEST(JsonDecode, TextThatIsNotJsonOrNotUtf8IsRejectedByTheParser) {
  // In order: an unclosed object, a raw 0xFF byte, which UTF-8 never contains, a trailing comma,
  // an escaped lone surrogate, which has no UTF-8 form, and empty text.
  for (const char* text : {"{", "{\"a\":\xFF}", "[1,]", "\"\\ud800\"", ""}) {
    EXPECT_FALSE(json::Document::parse(text)) << text;
  }
}

}  // namespace
}  // namespace qv
