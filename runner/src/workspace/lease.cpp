#include "workspace/lease.h"

#include "workspace/pool_request.h"

namespace korvel::workspace {

WorktreeLease::WorktreeLease(std::filesystem::path path, util::Uuid holder_id,
                             std::uint64_t desk_id, async::UnboundedSender<PoolRequest> pool)
    : path_(std::move(path)), holder_id_(holder_id), desk_id_(desk_id), pool_(std::move(pool)) {}

WorktreeLease::WorktreeLease(WorktreeLease&& other) noexcept
    : path_(std::move(other.path_)),
      holder_id_(other.holder_id_),
      desk_id_(other.desk_id_),
      salvage_(other.salvage_),
      notes_(std::move(other.notes_)),
      pool_(std::exchange(other.pool_, std::nullopt)) {}

WorktreeLease& WorktreeLease::operator=(WorktreeLease&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    holder_id_ = other.holder_id_;
    desk_id_ = other.desk_id_;
    salvage_ = other.salvage_;
    notes_ = std::move(other.notes_);
    pool_ = std::exchange(other.pool_, std::nullopt);
  }
  return *this;
}

WorktreeLease::~WorktreeLease() { release(); }

void WorktreeLease::release() {
  auto pool = std::exchange(pool_, std::nullopt);
  if (!pool) return;
  // A closed channel (the owner is gone) drops the return: nobody is left to
  // recycle the desk, and the next start-up reaps it from its lock file.
  pool->send(PoolRequest{ReturnMsg{desk_id_, holder_id_, salvage_}});
}

}  // namespace korvel::workspace
