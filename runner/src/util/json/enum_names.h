// Enumerations that travel as names: one table of names per enumeration, in
// declaration order, serves its text in both directions and its decoding.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "util/json/decoder.h"

namespace korvel::json {

// The name of `v`; empty for a value outside the table.
template <typename E, std::size_t N>
std::string_view enum_name(E v, const std::array<std::string_view, N>& names) {
  const auto i = static_cast<std::size_t>(v);
  return i < N ? names[i] : std::string_view();
}

// The value an exact (case-sensitive) name stands for.
template <typename E, std::size_t N>
std::optional<E> enum_from_name(std::string_view name,
                                const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The name string, or the one-member object {"name": null}; another name fails
// with "unknown variant `x`, expected one of …" listing `names` in order.
template <typename E, std::size_t N>
Status decode_enum(Decoder& d, E& out, const std::array<std::string_view, N>& names) {
  return d.unit_enum(std::span<const std::string_view>(names), out);
}

}  // namespace korvel::json
