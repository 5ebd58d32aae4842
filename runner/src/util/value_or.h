// A value or an error of a layer's own error type, for layers whose callers
// branch on the error's kind rather than print a korvel::Error chain.
#pragma once

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

namespace korvel::util {

template <typename T, typename E>
class [[nodiscard]] ValueOr {
 public:
  ValueOr(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  ValueOr(E e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

// Success carries nothing.
template <typename E>
class [[nodiscard]] ValueOr<void, E> {
 public:
  ValueOr() = default;
  ValueOr(E e) : err_(std::move(e)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const& {
    assert(!ok());
    return *err_;
  }
  E&& error() && {
    assert(!ok());
    return std::move(*err_);
  }

 private:
  std::optional<E> err_;
};

}  // namespace korvel::util
