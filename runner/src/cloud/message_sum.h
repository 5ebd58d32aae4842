// The sum of one cloud message family (ServerMsg, ClientMsg, MachineMsg): a
// std::variant of the family's records, made implicitly from any of them and
// asked with is<T>() and get_if<T>(). A family derives from it, adds the
// names of its records and its tag().
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace korvel::cloud {

template <typename... Records>
struct MessageSum {
  // In the family's tag order.
  using Value = std::variant<Records...>;
  Value value;

  MessageSum() = default;
  template <typename T>
  requires std::is_constructible_v<Value, T&&> &&
      (!std::is_base_of_v<MessageSum, std::remove_cvref_t<T>>)MessageSum(T&& v)  // NOLINT: implicit
      : value(std::forward<T>(v)) {}

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(&value);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  bool operator==(const MessageSum&) const = default;
};

}  // namespace korvel::cloud
