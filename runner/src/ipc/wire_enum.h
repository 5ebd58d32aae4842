// Shared plumbing of the enumerations that travel as their snake_case names.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "util/json/decoder.h"

namespace korvel::ipc::detail {

template <typename E, std::size_t N>
std::string_view enum_name(E v, const std::array<std::string_view, N>& names) {
  const auto i = static_cast<std::size_t>(v);
  return i < N ? names[i] : std::string_view();
}

template <typename E, std::size_t N>
std::optional<E> parse_enum(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The name string, or the one-member object {"name": null}; another name fails
// with "unknown variant `x`, expected one of …" listing `names` in order.
template <typename E, std::size_t N>
Status decode_enum(json::Decoder& d, E& out, const std::array<std::string_view, N>& names) {
  return d.unit_enum(std::span<const std::string_view>(names), out);
}

}  // namespace korvel::ipc::detail
