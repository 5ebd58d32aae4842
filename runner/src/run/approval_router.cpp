#include "run/approval_router.h"

#include <algorithm>
#include <deque>
#include <map>
#include <utility>

#include "util/async/mutex.h"

namespace korvel::run {
namespace {

struct ScopedId {
  util::Uuid scope;
  std::string id;
  auto operator<=>(const ScopedId&) const = default;
};

struct PendingApproval {
  ipc::ApprovalRecord record;
  std::string wire_id;  // approval_wire_id(record.approval_id), as text
  std::uint64_t order = 0;
};

struct EarlyDecision {
  ipc::ApprovalDecision decision = ipc::ApprovalDecision::Accept;
  ipc::ApprovalSource source = ipc::ApprovalSource::Cloud;
  util::Timestamp decided_at;
};

// Enough for every client that could answer a request at about the same
// time as another; each is one record.
constexpr std::size_t kRecentResolutions = 32;

struct RouterState {
  std::map<ScopedId, PendingApproval> pending;
  std::map<ScopedId, EarlyDecision> early;
  std::deque<ipc::ApprovalRecord> resolved;  // the last ones, oldest first
  std::uint64_t next_order = 0;
};

ipc::ApprovalRecord resolved_copy(const ipc::ApprovalRecord& record, ipc::ApprovalDecision decision,
                                  ipc::ApprovalSource source, util::Timestamp at) {
  ipc::ApprovalRecord out = record;
  out.status = ipc::ApprovalResolved{decision, source, at};
  return out;
}

}  // namespace

struct ApprovalRouter::Shared {
  explicit Shared(const util::Clock& c)
      : clock(&c), events(async::broadcast<ipc::ApprovalRecord>(kApprovalEventCapacity).first) {}

  bool early_alive(const EarlyDecision& e) const {
    return clock->now() - e.decided_at <= std::chrono::nanoseconds(kApprovalWindow);
  }

  // Keeps an early decision: expired ones go first, then the oldest above the bound.
  void keep_early(RouterState& s, ScopedId key, EarlyDecision e) {
    std::erase_if(s.early, [&](const auto& kv) { return !early_alive(kv.second); });
    s.early.erase(key);
    while (s.early.size() >= kMaxEarlyDecisions) {
      auto oldest = std::min_element(
          s.early.begin(), s.early.end(),
          [](const auto& a, const auto& b) { return a.second.decided_at < b.second.decided_at; });
      s.early.erase(oldest);
    }
    s.early.emplace(std::move(key), e);
  }

  // Resolves and publishes one pending entry (under the lock).
  ipc::ApprovalRecord resolve_locked(RouterState& s,
                                     std::map<ScopedId, PendingApproval>::iterator it,
                                     ipc::ApprovalDecision decision, ipc::ApprovalSource source) {
    ipc::ApprovalRecord out = resolved_copy(it->second.record, decision, source, clock->now());
    s.pending.erase(it);
    s.resolved.push_back(out);
    if (s.resolved.size() > kRecentResolutions) s.resolved.pop_front();
    events.send(out);
    change.notify_waiters();
    return out;
  }

  const util::Clock* clock;
  async::Mutex<RouterState> state;
  async::Notify change;
  async::BroadcastSender<ipc::ApprovalRecord> events;
};

util::Uuid approval_wire_id(std::string_view approval_id) {
  if (auto parsed = util::Uuid::parse(approval_id); parsed.ok()) return *parsed;
  return util::Uuid::new_v5(util::Uuid::namespace_oid(), approval_id);
}

util::Timestamp deadline_from_now(util::Timestamp instant) {
  return instant + std::chrono::nanoseconds(kApprovalWindow);
}

ApprovalRouter::ApprovalRouter(const util::Clock& clock)
    : shared_(std::make_shared<Shared>(clock)) {}

async::BroadcastReceiver<ipc::ApprovalRecord> ApprovalRouter::subscribe_approval_events() const {
  return shared_->events.subscribe();
}

const async::Notify& ApprovalRouter::change_signal() const { return shared_->change; }

async::awaitable<void> ApprovalRouter::register_pending_approval(util::Uuid scope,
                                                                 ipc::ApprovalRecord record) const {
  auto sh = shared_;
  std::string wire = approval_wire_id(record.approval_id).to_string();
  auto guard = co_await sh->state.lock();
  RouterState& s = *guard;
  // An early decision names the approval by its id or by its wire UUID.
  for (const std::string* key : {&record.approval_id, &wire}) {
    auto it = s.early.find(ScopedId{scope, *key});
    if (it == s.early.end()) continue;
    EarlyDecision e = it->second;
    s.early.erase(it);
    if (!sh->early_alive(e)) continue;
    guard.unlock();
    sh->events.send(resolved_copy(record, e.decision, e.source, e.decided_at));
    sh->change.notify_waiters();
    co_return;
  }
  ScopedId key{scope, record.approval_id};
  PendingApproval entry{std::move(record), std::move(wire), s.next_order++};
  ipc::ApprovalRecord published = entry.record;
  s.pending.insert_or_assign(std::move(key), std::move(entry));
  guard.unlock();
  sh->events.send(std::move(published));
  sh->change.notify_waiters();
}

async::awaitable<std::optional<ipc::ApprovalRecord>> ApprovalRouter::resolve_approval(
    util::Uuid scope, std::string_view approval_id, ipc::ApprovalDecision decision,
    ipc::ApprovalSource source) const {
  auto sh = shared_;
  auto guard = co_await sh->state.lock();
  RouterState& s = *guard;
  ScopedId key{scope, std::string(approval_id)};
  if (auto it = s.pending.find(key); it != s.pending.end()) {
    co_return sh->resolve_locked(s, it, decision, source);
  }
  if (approval_id != kStopApprovalId) {
    sh->keep_early(s, std::move(key), EarlyDecision{decision, source, sh->clock->now()});
  }
  co_return std::nullopt;
}

async::awaitable<std::optional<ipc::ApprovalRecord>> ApprovalRouter::resolve_cloud_decision(
    util::Uuid run_id, util::Uuid approval_id, ipc::ApprovalDecision decision) const {
  auto sh = shared_;
  std::string wire = approval_id.to_string();
  auto guard = co_await sh->state.lock();
  RouterState& s = *guard;
  for (auto it = s.pending.begin(); it != s.pending.end(); ++it) {
    if (it->first.scope != run_id) continue;
    if (it->second.wire_id == wire || it->first.id == wire) {
      co_return sh->resolve_locked(s, it, decision, ipc::ApprovalSource::Cloud);
    }
  }
  sh->keep_early(s, ScopedId{run_id, wire},
                 EarlyDecision{decision, ipc::ApprovalSource::Cloud, sh->clock->now()});
  co_return std::nullopt;
}

async::awaitable<std::optional<ipc::ApprovalRecord>> ApprovalRouter::resolve_local_decision(
    std::string_view approval_id, ipc::ApprovalDecision decision) const {
  auto sh = shared_;
  auto guard = co_await sh->state.lock();
  RouterState& s = *guard;
  auto best = s.pending.end();
  for (auto it = s.pending.begin(); it != s.pending.end(); ++it) {
    if (it->first.id != approval_id) continue;
    if (best == s.pending.end() || it->second.order < best->second.order) best = it;
  }
  if (best == s.pending.end()) co_return std::nullopt;
  co_return sh->resolve_locked(s, best, decision, ipc::ApprovalSource::Local);
}

async::awaitable<std::optional<ipc::ApprovalRecord>> ApprovalRouter::recent_resolution(
    std::string_view approval_id) const {
  auto sh = shared_;
  auto guard = co_await sh->state.lock();
  const auto& resolved = guard->resolved;
  for (auto it = resolved.rbegin(); it != resolved.rend(); ++it) {
    if (it->approval_id == approval_id) co_return *it;
  }
  co_return std::nullopt;
}

async::awaitable<std::optional<ipc::ApprovalRecord>> ApprovalRouter::expire_approval(
    util::Uuid scope, std::string_view approval_id) const {
  auto sh = shared_;
  auto guard = co_await sh->state.lock();
  RouterState& s = *guard;
  auto it = s.pending.find(ScopedId{scope, std::string(approval_id)});
  if (it == s.pending.end()) co_return std::nullopt;
  ipc::ApprovalRecord out = std::move(it->second.record);
  s.pending.erase(it);
  out.status = ipc::ApprovalExpired{};
  sh->events.send(out);
  sh->change.notify_waiters();
  co_return out;
}

async::awaitable<void> ApprovalRouter::forget_scope(util::Uuid scope) const {
  auto sh = shared_;
  auto guard = co_await sh->state.lock();
  bool removed =
      std::erase_if(guard->pending, [&](const auto& kv) { return kv.first.scope == scope; }) > 0;
  guard.unlock();
  if (removed) sh->change.notify_waiters();
}

async::awaitable<std::vector<std::pair<util::Uuid, ipc::ApprovalRecord>>>
ApprovalRouter::list_pending_scoped() const {
  auto sh = shared_;
  std::vector<std::pair<const ScopedId*, const PendingApproval*>> order;
  std::vector<std::pair<util::Uuid, ipc::ApprovalRecord>> out;
  auto guard = co_await sh->state.lock();
  for (const auto& kv : guard->pending) order.emplace_back(&kv.first, &kv.second);
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.second->order < b.second->order; });
  out.reserve(order.size());
  for (const auto& [key, p] : order) out.emplace_back(key->scope, p->record);
  co_return out;
}

async::awaitable<std::vector<ipc::ApprovalRecord>> ApprovalRouter::list_pending_approvals() const {
  auto sh = shared_;
  std::vector<const PendingApproval*> order;
  std::vector<ipc::ApprovalRecord> out;
  auto guard = co_await sh->state.lock();
  for (const auto& kv : guard->pending) order.push_back(&kv.second);
  std::sort(order.begin(), order.end(),
            [](const PendingApproval* a, const PendingApproval* b) { return a->order < b->order; });
  out.reserve(order.size());
  for (const PendingApproval* p : order) out.push_back(p->record);
  co_return out;
}

}  // namespace korvel::run
