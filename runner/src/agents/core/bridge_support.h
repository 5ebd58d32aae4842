// Small rules the agent kinds' bridges share: how an empty text from the
// configuration or the cloud reads, and how a kind that answers no approvals
// refuses a decision.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace korvel::agent {

// An empty text counts as none: an empty model or session id is never passed
// to an agent.
inline std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// What a kind that runs with its approvals bypassed says when a decision
// reaches it anyway.
struct UnwiredApprovalTexts {
  std::string_view kind;    // "claude_code", "cursor_agent", …
  std::string_view bypass;  // what bypasses the approvals: "--force is on", …
  std::string_view target;  // the bridge's log target
};

// A decision for such a kind is a fault upstream; dropping it silently would
// leave the cloud waiting. Logs "<kind> bridge received an approval decision
// but approvals are not wired (<bypass>); refusing to silently drop it" as an
// error with the field approval_id, and fails with "<kind> bridge received
// approval <id> but approvals are not wired in MVP".
Status refuse_unwired_approval(const UnwiredApprovalTexts& texts, std::string_view approval_id);

}  // namespace korvel::agent
