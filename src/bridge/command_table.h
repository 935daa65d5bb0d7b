// The command table: every command the page can call, as one row each.
//
// A row knows its name, whether it runs on the calling (UI) thread or on the task pool,
// the JSON keys of its arguments and its body. The table decodes the arguments before the
// body runs (a missing or ill-typed argument is rejected with a text naming the key, the
// command and the problem), runs the body and turns its Result into a JSON reply or the
// body's error text, unchanged.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json_decode.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "bridge/type_desc.h"

namespace qv {

class Application;

enum class Runs { sync, async };

// The JSON text of a successful reply, or the error text the page receives.
using Reply = Result<std::string>;
using ReplyCallback = std::function<void(Reply)>;

struct CommandRow {
  std::string_view name;
  Runs runs;
  // Decodes `args` (the argument object) and runs the body.
  std::function<Reply(Application&, json::Element args)> handler;
  // The arguments' keys and types and the reply's type, taken from the body's own types
  // for the page's typed API.
  std::vector<api::ArgDesc> args;
  api::TypeRef reply = nullptr;
};

class CommandTable {
 public:
  void add(CommandRow row);
  const CommandRow* find(std::string_view name) const;
  const std::vector<CommandRow>& rows() const { return rows_; }

 private:
  std::vector<CommandRow> rows_;
};

// Parses `args_json` and runs the row on the current thread.
Reply run_command(const CommandRow& row, Application& app, std::string args_json);

std::string not_found_text(std::string_view command);
// The rejection texts of the argument decoding, for front ends that decode an argument
// themselves (qv reads a manifest from a file) and must say what the page would see.
std::string invalid_arguments_text(std::string_view command, std::string_view problem);
std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view problem);

namespace detail {

template <class T>
struct BodyTraits : BodyTraits<decltype(&T::operator())> {};
template <class C, class R, class... A>
struct BodyTraits<R (C::*)(Application&, A...) const> {
  using Return = R;
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};

template <class Args, std::size_t... I>
std::vector<api::ArgDesc> describe_args([[maybe_unused]] const std::string_view* keys,
                                        std::index_sequence<I...>) {
  return {api::ArgDesc{keys[I], &api::describe<std::tuple_element_t<I, Args>>}...};
}

template <class T>
Reply encode_reply(Result<T>&& result) {
  if (!result) return std::move(result).take_error();
  return to_json(result.value());
}
inline Reply encode_reply(Result<void>&& result) {
  if (!result) return std::move(result).take_error();
  return std::string("null");
}

// Finds each key of the row in the argument object; an error text if the object is not
// an object or names one of them twice.
std::optional<std::string> collect_arguments(std::string_view command, json::Element args,
                                             const std::string_view* keys, std::size_t count,
                                             json::Element* found, bool* present);

std::string missing_argument_text(std::string_view command, std::string_view key);

}  // namespace detail

// A row whose body takes (Application&, A1, A2, ...) and returns Result<T>; `keys` are the
// JSON keys of A1, A2, ... in order.
template <class Body, class... Keys>
CommandRow command(std::string_view name, Runs runs, Body body, Keys... keys) {
  using Args = typename detail::BodyTraits<Body>::Args;
  constexpr std::size_t n = std::tuple_size_v<Args>;
  static_assert(sizeof...(Keys) == n, "one JSON key per body argument");
  std::array<std::string_view, n> key_list{std::string_view(keys)...};
  auto handler = [name, body = std::move(body), key_list](Application& app,
                                                          json::Element args) -> Reply {
    std::array<json::Element, n> found{};
    std::array<bool, n> present{};
    if (auto error = detail::collect_arguments(name, args, key_list.data(), n, found.data(),
                                               present.data())) {
      return fail(std::move(*error));
    }
    Args values;
    std::optional<std::string> error;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      // Decode in row order; the first failure ends the call before the body runs.
      auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
        if (error) return;
        if (!present[J]) {
          error = detail::missing_argument_text(name, key_list[J]);
          return;
        }
        json::DecodeFailure failure;
        using T = std::tuple_element_t<J, Args>;
        if (!json::Decoder<T>::decode(found[J], std::get<J>(values), failure)) {
          error = invalid_argument_text(name, key_list[J], failure.text());
        }
      };
      (one(std::integral_constant<std::size_t, I>{}), ...);
      (void)one;  // commands without arguments
    }
    (std::make_index_sequence<n>{});
    if (error) return fail(std::move(*error));
    return detail::encode_reply(
        std::apply([&](auto&... v) { return body(app, std::move(v)...); }, values));
  };
  using Value = typename api::detail::ResultValue<typename detail::BodyTraits<Body>::Return>::type;
  return CommandRow{name, runs, std::move(handler),
                    detail::describe_args<Args>(key_list.data(), std::make_index_sequence<n>{}),
                    &api::describe<Value>};
}

}  // namespace qv
