// One runner's approvals that wait for a decision, and the road of each
// decision to the task that waits for it.
//
// A run (or a chat turn) whose request the policy could not decide subscribes
// to the event stream, registers the request under its scope (the run id, or
// the chat session id) and waits on its receiver for the record of that id to
// come back resolved or expired. Whoever decides (the runner loop for the
// cloud, the IPC service for a local client) resolves it here.
//
// Approval ids are the agent's own texts and are unique only within one agent
// process, so every id is kept together with its scope: a decision meant for
// one run never reaches another's request. A decision for a request that is
// not registered yet (the cloud may answer before the registration lands) is
// kept as an early decision of its scope, at most 256 of them, each only for
// the length of an approval's window; local decisions name a listed, pending
// approval and are never kept, and the terminal's stop word "__stop__" is
// never kept as a decision at all.
//
//   ApprovalRouter router;
//   auto rx = router.subscribe_approval_events();
//   co_await router.register_pending_approval(run_id, record);
//   ... wait on rx for record.approval_id resolved/expired ...
//   co_await router.resolve_cloud_decision(run_id, wire_id, Accept);   // runner loop
//   co_await router.resolve_local_decision("7", Accept);               // IPC
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/approval.h"
#include "state/approval_router_handle.h"
#include "util/async/broadcast.h"
#include "util/async/notify.h"
#include "util/time.h"
#include "util/uuid.h"

namespace korvel::run {

// How long a run's approval waits for its decision, and how long an early
// decision is kept.
inline constexpr std::chrono::seconds kApprovalWindow{600};
inline constexpr std::size_t kMaxEarlyDecisions = 256;
inline constexpr std::size_t kApprovalEventCapacity = 64;
// What the terminal UI sends to stop waiting; never an approval's decision.
inline constexpr std::string_view kStopApprovalId = "__stop__";

// The UUID the cloud knows an approval id by: the id itself when it is a UUID
// in one of the usual text forms, else the name-based (SHA-1) UUID of its
// bytes in the OID namespace.
util::Uuid approval_wire_id(std::string_view approval_id);

// `requested_at` + the approval window.
util::Timestamp deadline_from_now(util::Timestamp instant);

class ApprovalRouter final : public state::ApprovalRouterHandle {
 public:
  // An empty router. `clock` stamps decisions and ages early decisions.
  explicit ApprovalRouter(const util::Clock& clock = util::system_clock());

  // Every record published after this call: registrations (pending, or
  // already resolved by an early decision), resolutions and expiries.
  async::BroadcastReceiver<ipc::ApprovalRecord> subscribe_approval_events() const override;

  // Enters a pending record (replacing one of the same scope and id), or, when
  // an early decision of the scope is waiting for it, publishes it resolved at
  // once without entering it. Raises the change signal.
  async::awaitable<void> register_pending_approval(util::Uuid scope,
                                                   ipc::ApprovalRecord record) const override;

  // Resolves the scope's pending approval `approval_id`; without one keeps an
  // early decision for the scope (unless the id is the stop word). Returns the
  // resolved record, or nothing.
  async::awaitable<std::optional<ipc::ApprovalRecord>> resolve_approval(
      util::Uuid scope, std::string_view approval_id, ipc::ApprovalDecision decision,
      ipc::ApprovalSource source) const override;

  // The cloud's `decide` for a run: the approval is named by its wire UUID
  // (approval_wire_id) or by the UUID text of its id.
  async::awaitable<std::optional<ipc::ApprovalRecord>> resolve_cloud_decision(
      util::Uuid run_id, util::Uuid approval_id, ipc::ApprovalDecision decision) const override;

  // A local client's decision: resolves the oldest pending approval with this
  // id, of whatever scope; nothing is kept when none is pending.
  async::awaitable<std::optional<ipc::ApprovalRecord>> resolve_local_decision(
      std::string_view approval_id, ipc::ApprovalDecision decision) const override;

  // Ends a pending approval whose window has passed: it leaves the router and
  // is published with the status expired. Nothing when it is not pending.
  async::awaitable<std::optional<ipc::ApprovalRecord>> expire_approval(
      util::Uuid scope, std::string_view approval_id) const override;

  // Drops the scope's pending approvals without publishing (the run or chat
  // session that waited for them has ended).
  async::awaitable<void> forget_scope(util::Uuid scope) const override;

  // The last kRecentResolutions resolutions are remembered.
  async::awaitable<std::optional<ipc::ApprovalRecord>> recent_resolution(
      std::string_view approval_id) const override;

  // Copies of the pending records, oldest request first.
  async::awaitable<std::vector<ipc::ApprovalRecord>> list_pending_approvals() const override;
  async::awaitable<std::vector<std::pair<util::Uuid, ipc::ApprovalRecord>>> list_pending_scoped()
      const override;

  // Raised after every registration, resolution and expiry.
  const async::Notify& change_signal() const override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace korvel::run
