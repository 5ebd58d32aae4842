// An agent's request for approval as the pipe carries it: its kind, its state
// (pending, resolved with a decision, or expired) and the record that the
// approval router keeps and the "approvals" reply lists.
//
// Writers put the members in the order declared here; readers take them in any
// order, skip unknown members, refuse a repeated one, and also take a record
// as the array of its members' values in declaration order.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "model/wire_types.h"
#include "util/json/decoder.h"
#include "util/json/writer.h"
#include "util/result.h"
#include "util/time.h"
#include "util/uuid.h"

namespace korvel::ipc {

// What the agent asks to do, and the answer to an approval (also the
// `decision` of "approvals_decide" and of the desktop's "chat_decide"): the
// definitions the cloud messages use too.
using model::ApprovalDecision;
using model::ApprovalKind;
using model::decode_json;
using model::kApprovalDecisionNames;
using model::kApprovalKindNames;
using model::parse_approval_decision;
using model::parse_approval_kind;
using model::wire_name;
using model::write_json;

// Who decided: a local client over the pipe, the cloud, or the policy itself.
enum class ApprovalSource { Local, Cloud, Policy };
inline constexpr std::array<std::string_view, 3> kApprovalSourceNames = {"local", "cloud",
                                                                         "policy"};

std::string_view wire_name(ApprovalSource v);
// Exact, case-sensitive match of the wire names.
std::optional<ApprovalSource> parse_approval_source(std::string_view name);

// The states of an approval. Pending and expired travel as the bare names
// "pending" and "expired"; resolved as {"resolved": {decision, source,
// decided_at}}.
struct ApprovalPending {
  bool operator==(const ApprovalPending&) const = default;
};
struct ApprovalResolved {
  ApprovalDecision decision = ApprovalDecision::Accept;
  ApprovalSource source = ApprovalSource::Local;
  util::Timestamp decided_at{};
  bool operator==(const ApprovalResolved&) const = default;
};
struct ApprovalExpired {
  bool operator==(const ApprovalExpired&) const = default;
};
using ApprovalStatus = std::variant<ApprovalPending, ApprovalResolved, ApprovalExpired>;
inline constexpr std::array<std::string_view, 3> kApprovalStatusNames = {"pending", "resolved",
                                                                         "expired"};

struct ApprovalRecord {
  std::string approval_id{};  // the agent's request id: free text, not a UUID
  util::Uuid runner_id{};     // nil when the member is missing
  util::Uuid run_id{};
  ApprovalKind kind = ApprovalKind::CommandExecution;
  nlohmann::json payload{};             // the request's parameters; null is a value
  std::optional<std::string> reason{};  // null when absent
  util::Timestamp requested_at{};
  std::optional<util::Timestamp> expires_at{};  // null when absent
  ApprovalStatus status{};
  bool operator==(const ApprovalRecord&) const = default;
};

// --- JSON forms ---
// The enumerations: the name string or {"name": null}.
Status decode_json(json::Decoder& d, ApprovalSource& out);
// "pending" / "expired" (or {"pending": null} / {"expired": null}), or
// {"resolved": data} with data an object of the three members (all required)
// or their three-element array. The bare "resolved", {"resolved": null} and an
// object of other than one member are faults.
Status decode_json(json::Decoder& d, ApprovalStatus& out);
Status decode_json(json::Decoder& d, ApprovalRecord& out);

void write_json(json::Writer& w, ApprovalSource v);
void write_json(json::Writer& w, const ApprovalStatus& v);
void write_json(json::Writer& w, const ApprovalRecord& v);

// Writes the member `decision` of the object being written (the request
// writer's and the resolved state's decision).
void serialize_approval_decision(json::Writer& w, ApprovalDecision decision);

// One status read from a whole text (as the pipe's readers read it).
Result<ApprovalStatus> deserialize_approval_status(std::string_view text);

}  // namespace korvel::ipc
