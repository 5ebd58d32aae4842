// The run library's approval router behind the daemon's router interface, for
// the IPC handler tests.
#pragma once

#include <memory>

#include "run/approval_router.h"
#include "state/approval_router_handle.h"

namespace korvel::daemon::ipc_test {

class RouterHandle final : public state::ApprovalRouterHandle {
 public:
  run::ApprovalRouter router;

  async::BroadcastReceiver<ipc::ApprovalRecord> subscribe_approval_events() const override {
    return router.subscribe_approval_events();
  }
  boost::asio::awaitable<void> register_pending_approval(
      util::Uuid scope, ipc::ApprovalRecord record) const override {
    return router.register_pending_approval(scope, std::move(record));
  }
  boost::asio::awaitable<std::optional<ipc::ApprovalRecord>> resolve_approval(
      util::Uuid scope, std::string_view id, ipc::ApprovalDecision decision,
      ipc::ApprovalSource source) const override {
    return router.resolve_approval(scope, id, decision, source);
  }
  boost::asio::awaitable<std::optional<ipc::ApprovalRecord>> resolve_cloud_decision(
      util::Uuid run_id, util::Uuid id, ipc::ApprovalDecision decision) const override {
    return router.resolve_cloud_decision(run_id, id, decision);
  }
  boost::asio::awaitable<std::optional<ipc::ApprovalRecord>> resolve_local_decision(
      std::string_view id, ipc::ApprovalDecision decision) const override {
    return router.resolve_local_decision(id, decision);
  }
  boost::asio::awaitable<std::optional<ipc::ApprovalRecord>> recent_resolution(
      std::string_view id) const override {
    return router.recent_resolution(id);
  }
  boost::asio::awaitable<std::optional<ipc::ApprovalRecord>> expire_approval(
      util::Uuid scope, std::string_view id) const override {
    return router.expire_approval(scope, id);
  }
  boost::asio::awaitable<void> forget_scope(util::Uuid scope) const override {
    return router.forget_scope(scope);
  }
  boost::asio::awaitable<std::vector<ipc::ApprovalRecord>> list_pending_approvals() const override {
    return router.list_pending_approvals();
  }
  boost::asio::awaitable<std::vector<std::pair<util::Uuid, ipc::ApprovalRecord>>>
  list_pending_scoped() const override {
    return router.list_pending_scoped();
  }
  const async::Notify& change_signal() const override { return router.change_signal(); }
};

}  // namespace korvel::daemon::ipc_test
