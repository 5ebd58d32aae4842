// Result<T>: a value or an Error. Result<void> carries success or an Error.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/error.h"

namespace korvel {

// Marks an error for construction of any Result<T>: `return Err(Error("…"));`
struct Err {
  Error error;
  explicit Err(Error e) : error(std::move(e)) {}
  explicit Err(std::string message) : error(std::move(message)) {}
};

template <typename T>
class [[nodiscard]] Result {
 public:
  // Coroutine plumbing (co_spawn, awaitable operators) needs a default-constructible
  // result; a default-made one is an error so it can never pass for a real value.
  Result() : v_(std::in_place_index<1>, Error("result was never set")) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Err e) : v_(std::in_place_index<1>, std::move(e.error)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, T> &&
                                                    !std::is_same_v<std::decay_t<U>, Err> &&
                                                    !std::is_same_v<std::decay_t<U>, Error>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  // Attaches a context message to an error; passes a value through.
  Result context(std::string message) && {
    if (ok()) return std::move(*this);
    return Err(std::move(*this).error().context(std::move(message)));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Err e) : err_(std::move(e.error)) {}
  Result(Error e) : err_(std::move(e)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { assert(!ok()); return *err_; }
  Error&& error() && { assert(!ok()); return std::move(*err_); }

  Result context(std::string message) && {
    if (ok()) return {};
    return Err(std::move(*err_).context(std::move(message)));
  }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace korvel

// Propagates an error out of the enclosing function (which must return a Result).
#define KORVEL_TRY_CONCAT_(a, b) a##b
#define KORVEL_TRY_CONCAT(a, b) KORVEL_TRY_CONCAT_(a, b)
#define KORVEL_TRY_IMPL_(tmp, expr)         \
  auto tmp = (expr);                        \
  if (!tmp.ok()) return ::korvel::Err(std::move(tmp).error())
// TRY(expr): evaluates a Result<void>/Result<T>, returning its error on failure.
#define TRY(expr) KORVEL_TRY_IMPL_(KORVEL_TRY_CONCAT(korvel_try_, __LINE__), expr)
// TRY_ASSIGN(lhs, expr): `TRY_ASSIGN(auto x, f());` binds the value on success.
#define TRY_ASSIGN(lhs, expr)                                  \
  KORVEL_TRY_IMPL_(KORVEL_TRY_CONCAT(korvel_try_, __LINE__), expr); \
  lhs = std::move(KORVEL_TRY_CONCAT(korvel_try_, __LINE__)).value()
