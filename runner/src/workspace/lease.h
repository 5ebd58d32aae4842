// A lease request, the desk a granted lease holds, and the outcome of a request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/async/channel.h"
#include "util/uuid.h"
#include "workspace/layout.h"
#include "workspace/pool_error.h"

namespace korvel::workspace {

struct PoolRequest;

struct LeaseRequest {
  std::optional<std::string> branch;  // checked out in the desk when present and not empty
  util::Uuid holder_id;               // a run uses its run id
  // Receives the request's place in the queue (1 = next) whenever it changes.
  std::optional<async::UnboundedSender<std::uint32_t>> positions;
  LockKind kind = LockKind::Run;
};

// A granted desk. Move-only; returned to its pool exactly once, when dropped
// (or by release()). A desk keeps its uncommitted work on a salvage branch on
// return unless the holder cleared `salvage`.
class WorktreeLease {
 public:
  WorktreeLease() = default;  // holds nothing
  WorktreeLease(std::filesystem::path path, util::Uuid holder_id, std::uint64_t desk_id,
                async::UnboundedSender<PoolRequest> pool);
  WorktreeLease(WorktreeLease&& other) noexcept;
  WorktreeLease& operator=(WorktreeLease&& other) noexcept;
  WorktreeLease(const WorktreeLease&) = delete;
  WorktreeLease& operator=(const WorktreeLease&) = delete;
  ~WorktreeLease();

  const std::filesystem::path& path() const { return path_; }
  const util::Uuid& holder_id() const { return holder_id_; }
  std::uint64_t desk_id() const { return desk_id_; }
  bool salvage() const { return salvage_; }
  // The desk's uncommitted work need not be kept (the run completed).
  void clear_salvage() { salvage_ = false; }
  bool holds_desk() const { return pool_.has_value(); }
  // What the pool put back or took in the clone's configuration since the
  // last lease was granted, for the holder's history.
  const std::vector<std::string>& pool_notes() const { return notes_; }
  void set_pool_notes(std::vector<std::string> notes) { notes_ = std::move(notes); }

  // Returns the desk now; the lease holds nothing afterwards. Never waits.
  void release();

 private:
  std::filesystem::path path_;
  util::Uuid holder_id_;
  std::uint64_t desk_id_ = 0;
  bool salvage_ = true;
  std::vector<std::string> notes_;
  std::optional<async::UnboundedSender<PoolRequest>> pool_;
};

// A granted lease or the reason there is none.
class LeaseResult {
 public:
  LeaseResult() : v_(PoolError::owner_gone()) {}
  LeaseResult(WorktreeLease lease) : v_(std::move(lease)) {}
  LeaseResult(PoolError error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  WorktreeLease& lease() { return std::get<0>(v_); }
  WorktreeLease take() { return std::move(std::get<0>(v_)); }
  const PoolError& error() const { return std::get<1>(v_); }

 private:
  std::variant<WorktreeLease, PoolError> v_;
};

}  // namespace korvel::workspace
