/*
 * Turns an approval decision that a kind cannot apply into a logged error and a failed Status; the
 * log text names the bypass, while the returned error carries the approval id in its message.
 */
#include "agents/core/bridge_support.h"

#include <fmt/format.h>

#include "util/log.h"

namespace korvel::agent {

Status refuse_unwired_approval(const UnwiredApprovalTexts& texts, std::string_view approval_id) {
  util::log::error(texts.target,
                   fmt::format("{} bridge received an approval decision but approvals are not "
                               "wired ({}); refusing to silently drop it",
                               texts.kind, texts.bypass),
                   {{"approval_id", approval_id}});
  return Err(Error(fmt::format("{} bridge received approval {} but approvals are not wired in MVP",
                               texts.kind, approval_id)));
}

}  // namespace korvel::agent
