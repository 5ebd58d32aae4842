/*
 * Turns JSON command arguments into approval enums or a worded error. The read functions take the
 * name out of a string or a one-member object and hand it, with the accompanying value if there is
 * one, to a visit function. That one matches the name against a table of wire names first and
 * checks the value second. Type faults word the offending value through one shared mapping from
 * JSON type to description.
 */
#include "oss/korvel-ipc/approval_args.h"

#include <nlohmann/json.hpp>
#include <span>

#include "util/json/messages.h"

namespace korvel::desktop_ipc {

namespace {

json::Unexpected found_of(const nlohmann::json& value) {
  using json::Unexpected;
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return Unexpected::unit();
    case nlohmann::json::value_t::boolean:
      return Unexpected::boolean(value.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return Unexpected::unsigned_int(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return Unexpected::signed_int(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return Unexpected::floating(value.get<double>());
    case nlohmann::json::value_t::string:
      return Unexpected::str(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return Unexpected::seq();
    case nlohmann::json::value_t::object:
      return Unexpected::map();
    // Binary and discarded values, which JSON text cannot spell, land here.
    default:
      return Unexpected::other("value");
  }
}

// The index of the matching name is cast to the enumerator, so `names` must stand in the enum's
// numeric order, from zero: a name at index 1 becomes the enumerator with value 1.
template <typename E, std::size_t N>
Result<E> visit_named(std::string_view name, const nlohmann::json* value,
                      const std::array<std::string_view, N>& names) {
  std::optional<E> found;
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) found = static_cast<E>(i);
  }
  if (!found) return Err(json::unknown_variant(name, std::span<const std::string_view>(names)));
  if (value != nullptr && !value->is_null()) {
    return Err(json::invalid_type(found_of(*value), "unit", json::FoundStyle::kNull));
  }
  return *found;
}

template <typename E>
Result<E> read_named(const nlohmann::json& value,
                     Result<E> (*visit)(std::string_view, const nlohmann::json*)) {
  if (value.is_string()) return visit(value.get_ref<const std::string&>(), nullptr);
  if (value.is_object()) {
    // Checked before begin() is dereferenced, since an empty object has no first member.
    if (value.size() != 1) {
      return Err(json::invalid_value(json::Unexpected::map(), "map with a single key",
                                     json::FoundStyle::kNull));
    }
    const auto member = value.begin();
    return visit(member.key(), &member.value());
  }
  return Err(json::invalid_type(found_of(value), "string or map", json::FoundStyle::kNull));
}

}  // namespace

std::string describe_found(const nlohmann::json& value) {
  return json::describe(found_of(value), json::FoundStyle::kNull);
}

Result<ApprovalDecision> visit_approval_decision(std::string_view name,
                                                 const nlohmann::json* value) {
  return visit_named<ApprovalDecision>(name, value, ipc::kApprovalDecisionNames);
}

Result<ApprovalMode> visit_approval_mode(std::string_view name, const nlohmann::json* value) {
  return visit_named<ApprovalMode>(name, value, ipc::kChatModeNames);
}

Result<ApprovalDecision> read_approval_decision(const nlohmann::json& value) {
  return read_named<ApprovalDecision>(value, &visit_approval_decision);
}

Result<std::optional<ApprovalMode>> read_approval_mode(const nlohmann::json* value) {
  // Settled before read_named, which would refuse null as neither string nor map.
  if (value == nullptr || value->is_null()) return std::optional<ApprovalMode>{};
  auto mode = read_named<ApprovalMode>(*value, &visit_approval_mode);
  if (!mode.ok()) return Err(mode.error());
  return std::optional<ApprovalMode>(*mode);
}

}  // namespace korvel::desktop_ipc
