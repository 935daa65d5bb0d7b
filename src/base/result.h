// Result<T>: a value or the error text a command replies with.
//
// Error texts are part of the contract with the page: they travel unchanged from the body
// that produced them to the page, so they are plain strings, not codes.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace qv {

struct Error {
  std::string text;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(state_).text; }
  // Hands the error on to a caller whose Result has another value type.
  Error take_error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_.text; }
  Error take_error() && { return std::move(error_); }

 private:
  Error error_;
  bool failed_ = false;
};

namespace detail {
template <class T>
T try_value(Result<T>&& result) {
  return std::move(result).value();
}
inline void try_value(Result<void>&&) {}
}  // namespace detail

}  // namespace qv

// One line per fallible step: evaluates `expr` (a Result), returns its error from the
// enclosing function, which returns a Result of any type, or gives its value.
//   auto dir = QV_TRY(proxy_dir(data_dir));
//   QV_TRY(write_all(fd, bytes));
#define QV_TRY(expr)                                                    \
  __extension__({                                                       \
    auto&& qv_try_result_ = (expr);                                     \
    if (!qv_try_result_) return std::move(qv_try_result_).take_error(); \
    ::qv::detail::try_value(std::move(qv_try_result_));                 \
  })
