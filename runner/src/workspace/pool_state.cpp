#include "workspace/pool_state.h"

#include <algorithm>

#include "workspace/pending_put_back.h"

namespace korvel::workspace {

Desk* PoolState::find_desk(std::uint64_t id) {
  auto it = std::find_if(desks.begin(), desks.end(), [id](const Desk& d) { return d.id == id; });
  return it == desks.end() ? nullptr : &*it;
}

bool PoolState::has_free_desk() const {
  return std::any_of(desks.begin(), desks.end(), [](const Desk& d) { return !d.leased; });
}

bool PoolState::exhausted() const { return !has_free_desk() && desks.size() >= config.pool_size; }

PoolSnapshot build_pool_snapshot(const PoolState& state) {
  PoolSnapshot s;
  s.workdir_name = state.config.name;
  s.pool_size = state.config.pool_size;
  s.live = state.desks.size();
  for (const auto& d : state.desks) {
    if (!d.leased) continue;
    ++s.busy;
    s.holders.push_back(d.holder);
  }
  for (const auto& w : state.waiters) s.queue.push_back(w.request.holder_id);
  s.healthy = state.healthy();
  s.unhealthy_reason = state.unhealthy_reason;
  s.config_changes.assign(state.config_changes.begin(), state.config_changes.end());
  if (state.put_back_pending) s.put_back_pending = pending_put_back_text(state);
  return s;
}

void publish_snapshot(PoolState& state) {
  auto next = build_pool_snapshot(state);
  state.published.send_if_modified([&next](PoolSnapshot& current) {
    if (current == next) return false;
    current = std::move(next);
    return true;
  });
}

}  // namespace korvel::workspace
