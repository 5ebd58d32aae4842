// The owner task's state of one work directory's pool. Only the owner task
// (and start-up, before the owner exists) reads or writes it, so it has no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/workdir_config.h"
#include "util/async/clock.h"
#include "util/async/oneshot.h"
#include "util/async/waker.h"
#include "util/async/watch.h"
#include "util/time.h"
#include "util/uuid.h"
#include "workspace/config_record.h"
#include "workspace/lease.h"
#include "workspace/origin_record.h"
#include "workspace/pool_request.h"
#include "workspace/pool_snapshot.h"
#include "workspace/work_return.h"

namespace korvel::workspace {

inline constexpr std::string_view kPoolLogTarget = "korvel::workspace::pool";

inline constexpr std::chrono::seconds kUnhealthyBackoffFirst{60};
inline constexpr std::chrono::seconds kUnhealthyBackoffMax{600};

// Whether a process that a run or chat of this pool started still lives,
// whatever became of its run (a detached writer the daemon adopted). The
// daemon gives it to each pool; none: no such process is known. It may block
// (it reads the system's process table): it is asked off the owner task.
using ProcessesAlive = std::function<bool()>;

// The set-aside desks a pool keeps (each with work it could not keep) before
// a lease fails instead of making another: a cause that fails every salvage
// must not grow the pool by one desk per run.
inline constexpr std::size_t kSetAsideBound = 2;

struct Desk {
  std::filesystem::path path;
  std::uint64_t id = 0;
  bool leased = false;
  util::Uuid holder;  // meaningful only while leased
};

struct Waiter {
  LeaseRequest request;
  bool notified = false;
  std::uint32_t last_position = 0;
  async::OneshotSender<LeaseResult> reply;
  std::uint32_t attempts = 0;  // failed grant attempts (transient failures)
};

struct PoolState {
  config::WorkdirConfig config;
  std::filesystem::path pool_dir;
  std::filesystem::path canonical;
  std::vector<Desk> desks;  // adopted desks first, in ascending number; new ones appended
  std::deque<Waiter> waiters;
  std::optional<std::string> unhealthy_reason;
  // Set while unhealthy_reason comes from a desk that could not be made (a
  // full disk, a setup command that failed): the first lease from then on
  // tries again. The back-off doubles with each failure in a row, up to
  // kUnhealthyBackoffMax; a desk made resets it.
  std::optional<async::TimePoint> unhealthy_retry_at;
  std::chrono::seconds unhealthy_backoff{0};
  PoolSender self;  // keeps the request channel open while the owner runs
  std::uint64_t next_desk_id = 1;
  // The desks this pool set aside with work it could not keep (their paths as
  // comparable_path gives them): a branch held there is named so, and only
  // there. A folder an agent made beside the desks is no desk of the pool's.
  std::set<std::filesystem::path> set_aside;
  // When the salvage of each set-aside desk (keyed as in set_aside) is tried
  // again: a cause that passes (a full disk) must not keep its work aside,
  // and its branch held, until the user steps in.
  struct SetAsideRetry {
    std::uint64_t desk_id = 0;
    async::TimePoint retry_at{};
    std::chrono::seconds backoff{0};
  };
  std::map<std::filesystem::path, SetAsideRetry> set_aside_retry;
  // Why the latest salvage that set a desk aside failed.
  std::string set_aside_error;
  // The guarded keys of the clone's shared configuration as the pool found
  // them when it started, put back at each return; none when they could not
  // be read.
  std::optional<ConfigRecord> config_record;
  std::filesystem::path common_git_dir;
  // origin's URLs as the record holds them (pool_record.h).
  std::optional<OriginUrls> origin_urls;
  // What the pool changed or took in the clone's configuration that no
  // run's history has told yet: the next lease carries them.
  std::vector<std::string> notes;
  // The latest of those changes, by key, for the pool's status (bounded).
  std::deque<PoolConfigChange> config_changes;
  // The chat sessions that hold the pool (chat_hold.h), as their messages
  // told the owner; their files in the locks folder count as well.
  std::set<util::Uuid> chat_holds;
  // Who hears what a return did with a holder's work; none: nobody.
  ReturnReport report_return;
  // A put-back of the clone's shared files that failed (pending_put_back.h):
  // kept on disk too, tried again on a back-off and at every lease and
  // return; while it is there nothing in the clone is taken as the user's.
  struct PendingPutBack {
    util::Uuid holder;
    util::Timestamp since{};
    std::string error;
    async::TimePoint retry_at{};
    std::chrono::seconds backoff{0};
  };
  std::optional<PendingPutBack> put_back_pending;
  // See ProcessesAlive; asked by agents_may_work, and at the start and the
  // first leases after it while earlier_agents_lived.
  ProcessesAlive processes_alive;
  // Set at the start when a process that an agent of the last daemon started
  // still ran (that daemon was killed before it could end it): whatever it
  // wrote since is not the user's, even once it is gone. Cleared by the
  // put-back made at the first lease after it is gone.
  bool earlier_agents_lived = false;

  // The pool's own waits (retry timers, the pauses between attempts).
  async::Clock* clock = &async::current_clock();
  // Where retry timers run.
  async::executor executor;
  // Read by WorktreePool::current_snapshot without waiting on the owner.
  async::WatchSender<PoolSnapshot> published;

  bool healthy() const { return !unhealthy_reason.has_value(); }
  const std::string& name() const { return config.name; }
  Desk* find_desk(std::uint64_t id);
  bool has_free_desk() const;
  // No desk is free and the pool may not grow.
  bool exhausted() const;
};

PoolSnapshot build_pool_snapshot(const PoolState& state);
// Stores the current snapshot in `published` when it changed.
void publish_snapshot(PoolState& state);

}  // namespace korvel::workspace
