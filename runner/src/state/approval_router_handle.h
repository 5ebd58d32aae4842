// A runner's approval router as the daemon's records hold it. The router itself
// (run/approval_router.h) is built on this library, so the state, the run
// context and the chat session context hold it through this interface; the
// router implements it. Every member may be called from any task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc/approval.h"
#include "util/async/broadcast.h"
#include "util/async/notify.h"
#include "util/uuid.h"

namespace korvel::state {

class ApprovalRouterHandle {
 public:
  virtual ~ApprovalRouterHandle() = default;

  // Every record published after this call: registrations, resolutions and
  // expiries.
  virtual async::BroadcastReceiver<ipc::ApprovalRecord> subscribe_approval_events() const = 0;

  // Enters a pending record under its scope (a run id or a chat session id).
  virtual boost::asio::awaitable<void> register_pending_approval(
      util::Uuid scope, ipc::ApprovalRecord record) const = 0;

  // Resolves the scope's pending approval `approval_id`; the resolved record,
  // or nothing when none was pending.
  virtual boost::asio::awaitable<std::optional<ipc::ApprovalRecord>> resolve_approval(
      util::Uuid scope, std::string_view approval_id, ipc::ApprovalDecision decision,
      ipc::ApprovalSource source) const = 0;

  // The cloud's `decide` for a run, naming the approval by its wire UUID.
  virtual boost::asio::awaitable<std::optional<ipc::ApprovalRecord>> resolve_cloud_decision(
      util::Uuid run_id, util::Uuid approval_id, ipc::ApprovalDecision decision) const = 0;

  // A local client's decision on a pending approval of any scope.
  virtual boost::asio::awaitable<std::optional<ipc::ApprovalRecord>> resolve_local_decision(
      std::string_view approval_id, ipc::ApprovalDecision decision) const = 0;

  // How one of the last decisions taken resolved `approval_id`, no longer
  // pending: what a client that answered it too is told. Nothing when no
  // such decision is remembered.
  virtual boost::asio::awaitable<std::optional<ipc::ApprovalRecord>> recent_resolution(
      std::string_view /*approval_id*/) const {
    co_return std::nullopt;
  }

  // Ends a pending approval whose window has passed.
  virtual boost::asio::awaitable<std::optional<ipc::ApprovalRecord>> expire_approval(
      util::Uuid scope, std::string_view approval_id) const = 0;

  // Drops the scope's pending approvals without publishing.
  virtual boost::asio::awaitable<void> forget_scope(util::Uuid scope) const = 0;

  // Copies of the pending records, oldest request first.
  virtual boost::asio::awaitable<std::vector<ipc::ApprovalRecord>> list_pending_approvals()
      const = 0;

  // The pending records with the scope each waits under, oldest request
  // first. A handle that keeps no scopes of its own names each record's run
  // id as its scope.
  virtual boost::asio::awaitable<std::vector<std::pair<util::Uuid, ipc::ApprovalRecord>>>
  list_pending_scoped() const {
    std::vector<ipc::ApprovalRecord> pending = co_await list_pending_approvals();
    std::vector<std::pair<util::Uuid, ipc::ApprovalRecord>> out;
    out.reserve(pending.size());
    for (ipc::ApprovalRecord& r : pending) out.emplace_back(r.run_id, std::move(r));
    co_return out;
  }

  // Raised after every registration, resolution and expiry.
  virtual const async::Notify& change_signal() const = 0;
};

}  // namespace korvel::state
