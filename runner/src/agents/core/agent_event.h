// The common events every agent kind's output is translated into.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cloud/protocol_types.h"
#include "util/uuid.h"

namespace korvel::agent {

struct RunStarted {
  std::optional<std::string> thread_id;
  bool operator==(const RunStarted&) const = default;
};
struct RawEvent {
  std::string method;
  nlohmann::json params;
  bool operator==(const RawEvent&) const = default;
};
struct ApprovalRequestEvent {
  std::string approval_id;
  cloud::ApprovalKind kind = cloud::ApprovalKind::Other;
  nlohmann::json params;
  std::optional<std::string> reason;
  bool operator==(const ApprovalRequestEvent&) const = default;
};
struct AwaitingReauth {
  std::optional<std::string> detail;
  bool operator==(const AwaitingReauth&) const = default;
};
struct Completed {
  nlohmann::json payload;
  bool operator==(const Completed&) const = default;
};
struct Failed {
  std::optional<std::string> detail;
  cloud::FailureReason reason = cloud::FailureReason::AgentCrash;
  bool operator==(const Failed&) const = default;
};

// In this declaration order: "run_started", "raw", "approval_request",
// "awaiting_reauth", "completed", "failed".
using AgentEvent =
    std::variant<RunStarted, RawEvent, ApprovalRequestEvent, AwaitingReauth, Completed, Failed>;

// A RawEvent already in the variant, as the frame mappers push them.
inline AgentEvent raw_event(std::string method, nlohmann::json params) {
  return RawEvent{std::move(method), std::move(params)};
}

// The events one agent frame produced, in order.
using AgentEventBatch = std::vector<AgentEvent>;

// What a run or a chat turn hands to a kind's turn start.
struct AgentTurn {
  std::string prompt;
  std::optional<std::string> model;  // override; an empty text changes nothing
  util::Uuid run_id;                 // the run, or the chat message that started the turn
};

}  // namespace korvel::agent
