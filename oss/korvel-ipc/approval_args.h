// Reading the chat commands' approval decision and approval mode from the
// front end's command arguments.
//
// A value is its name as a string, or an object of exactly one member whose
// key is the name and whose value is null (the form a variant without data
// takes elsewhere on the wire).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "ipc/approval.h"
#include "ipc/request.h"
#include "util/result.h"

namespace korvel::desktop_ipc {

// The access mode of a chat ("ask", "workspace", "full_access").
using ApprovalMode = ipc::ChatMode;
using ipc::ApprovalDecision;

// The name first ("unknown variant `x`, expected one of `accept`, `decline`,
// `accept_for_session`" whatever accompanies it), then the accompanying value,
// which must be absent or null ("invalid type: {found}, expected unit").
Result<ApprovalDecision> visit_approval_decision(std::string_view name,
                                                 const nlohmann::json* value);
Result<ApprovalMode> visit_approval_mode(std::string_view name, const nlohmann::json* value);

// The argument value: a string, or a one-member object ("invalid value: map,
// expected map with a single key" for another count); anything else is
// "invalid type: {found}, expected string or map".
Result<ApprovalDecision> read_approval_decision(const nlohmann::json& value);
// Absent (nullptr) or null gives no mode.
Result<std::optional<ApprovalMode>> read_approval_mode(const nlohmann::json* value);

// What a decoder found, as the decoding faults word it ("boolean `true`",
// "string \"x\"", "null", "map", …).
std::string describe_found(const nlohmann::json& value);

}  // namespace korvel::desktop_ipc
