#include "workspace/pool.h"

#include "util/async/blocking.h"
#include "util/async/co_try.h"
#include "workspace/chat_hold.h"

namespace korvel::workspace {

WorktreePool::WorktreePool(PoolSender requests, async::WatchReceiver<PoolSnapshot> published,
                           std::string workdir_name, std::filesystem::path canonical,
                           std::filesystem::path pool_dir)
    : requests_(std::move(requests)),
      published_(std::move(published)),
      name_(std::make_shared<const std::string>(std::move(workdir_name))),
      canonical_(std::make_shared<const std::filesystem::path>(std::move(canonical))),
      pool_dir_(std::make_shared<const std::filesystem::path>(std::move(pool_dir))) {}

async::awaitable<LeaseResult> WorktreePool::lease(LeaseRequest request) const {
  auto [reply_tx, reply_rx] = async::oneshot<LeaseResult>();
  PoolRequest msg{LeaseMsg{std::move(request), std::move(reply_tx)}};
  if (!requests_.send(std::move(msg))) co_return LeaseResult(PoolError::owner_gone());
  auto reply = co_await reply_rx.recv();
  if (!reply) co_return LeaseResult(PoolError::owner_gone());
  co_return std::move(*reply);
}

void WorktreePool::cancel(const util::Uuid& holder_id) const {
  requests_.send(PoolRequest{CancelMsg{holder_id}});
}

async::awaitable<Result<std::vector<std::string>>> WorktreePool::put_back_config(
    util::Uuid holder_id, LockKind holder_kind) const {
  using Out = Result<std::vector<std::string>>;
  auto [reply_tx, reply_rx] = async::oneshot<Out>();
  PoolRequest msg{PutBackMsg{holder_id, holder_kind, std::move(reply_tx)}};
  if (!requests_.send(std::move(msg))) co_return Err(PoolError::owner_gone().to_error());
  auto reply = co_await reply_rx.recv();
  if (!reply) co_return Err(PoolError::owner_gone().to_error());
  co_return std::move(*reply);
}

async::awaitable<Status> WorktreePool::hold_for_chat(util::Uuid session_id,
                                                     std::string session_branch) const {
  auto store = [dir = *pool_dir_, session_id, branch = std::move(session_branch)] {
    return store_chat_hold(dir, session_id, branch);
  };
  CO_TRY(co_await async::spawn_blocking(store));
  requests_.send(PoolRequest{ChatHoldMsg{session_id}});
  co_return ok_status();
}

async::awaitable<bool> WorktreePool::release_chat_hold(util::Uuid session_id) const {
  auto [reply_tx, reply_rx] = async::oneshot<bool>();
  PoolRequest msg{ReleaseChatHoldMsg{session_id, std::move(reply_tx)}};
  if (!requests_.send(std::move(msg))) co_return false;
  auto reply = co_await reply_rx.recv();
  co_return reply.value_or(false);
}

void WorktreePool::clear_unhealthy() const { requests_.send(PoolRequest{ClearUnhealthyMsg{}}); }

std::optional<PoolSnapshot> WorktreePool::current_snapshot() const {
  if (published_.is_closed()) return std::nullopt;
  return published_.borrow();
}

async::awaitable<std::optional<PoolSnapshot>> WorktreePool::query_pool_snapshot() const {
  co_return current_snapshot();
}

async::awaitable<std::optional<PoolSnapshot>> WorktreePool::query_owner_snapshot() const {
  auto [reply_tx, reply_rx] = async::oneshot<PoolSnapshot>();
  PoolRequest msg{SnapshotMsg{std::move(reply_tx)}};
  if (!requests_.send(std::move(msg))) co_return std::nullopt;
  co_return co_await reply_rx.recv();
}

}  // namespace korvel::workspace
