#include "cloud/protocol_types.h"

#include <cstddef>
#include <span>

namespace korvel::cloud {

namespace {

template <typename E, std::size_t N>
std::string_view name_of(E v, const std::array<std::string_view, N>& names) {
  const auto i = static_cast<std::size_t>(v);
  return i < N ? names[i] : std::string_view();
}

template <typename E, std::size_t N>
std::optional<E> find_name(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <typename E, std::size_t N>
Status decode_enum(json::Decoder& d, E& out, const std::array<std::string_view, N>& names) {
  return d.unit_enum(std::span<const std::string_view>(names), out);
}

}  // namespace

std::string_view wire_name(FailureReason v) { return name_of(v, kFailureReasonNames); }

std::optional<FailureReason> parse_failure_reason(std::string_view name) {
  return find_name<FailureReason>(name, kFailureReasonNames);
}

Status decode_json(json::Decoder& d, FailureReason& out) {
  return decode_enum(d, out, kFailureReasonNames);
}

void write_json(json::Writer& w, FailureReason v) { w.string(wire_name(v)); }

}  // namespace korvel::cloud
