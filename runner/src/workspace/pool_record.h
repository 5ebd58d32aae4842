// The records the pool's protections compare against, kept on disk under the
// pool's own folder: the shared git folder of the clone, origin's URLs and
// the guarded keys of the shared configuration, as they were when the pool
// first took them. A restart reads them back rather than taking them afresh
// from a repository an agent may have changed before the daemon died.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/async/waker.h"
#include "util/result.h"
#include "util/uuid.h"
#include "workspace/config_record.h"
#include "workspace/origin_record.h"
#include "workspace/pool_snapshot.h"

namespace korvel::workspace {

struct PoolRecord {
  std::filesystem::path shared_git_dir;
  std::optional<OriginUrls> origin;
  ConfigRecord config;
  // False for a record an earlier daemon wrote before it kept the shared
  // files and replace refs: the pool takes them as they are then.
  bool shared_files_recorded = true;
  bool operator==(const PoolRecord&) const = default;
};

// <pool>/locks/shared-config.json
std::filesystem::path pool_record_path(const std::filesystem::path& pool_dir);

std::string write_pool_record(const PoolRecord& record);
Result<PoolRecord> read_pool_record(std::string_view text);

// Written whole and atomically (the folder is made when missing).
Status store_pool_record(const std::filesystem::path& pool_dir, const PoolRecord& record);
// None when the pool has no record yet; an error naming the file when it
// cannot be read or is damaged.
Result<std::optional<PoolRecord>> load_pool_record(const std::filesystem::path& pool_dir);

struct PoolState;

// At the pool's start, before any git of the pool's pushes or fetches: the
// record read back (or, the first time, taken from the clone and written),
// and the clone's configuration compared with it. What differs is put back
// when the last daemon left leases behind (an agent may have written it before
// the daemon died); with none left it was written while no agent of the
// pool's worked, and is the user's: taken into the record. Each change is
// logged and kept in the state's notes for the next lease. Sets the state's
// shared folder, origin's URLs and configuration record, and the process's
// records that run_git reads. An error leaves the pool unable to lease.
async::awaitable<Status> settle_pool_record(PoolState& state);

// Whether an agent of the pool's may have written the clone's shared files
// since the last return: the one answer every taking of a change as the
// user's rests on. True when a desk is leased; a chat holds the pool (as the
// owner heard, or as a hold file says: the file is written before the chat's
// agent starts, while its message to the owner may wait behind this
// request); a put-back is pending (in memory or on disk); or the pool's
// ProcessesAlive says a process a run or chat started still lives. Only
// what the daemon itself holds decides; the clone's list of worktrees, which
// an agent can edit, does not.
async::awaitable<bool> agents_may_work(const PoolState& state);

// Owner task, before a lease is granted: while no agent of the pool's can
// work (agents_may_work), a change to the clone's shared files made since the
// last return is the user's, and is taken into the record (and the notes).
// Otherwise nothing: the next return puts it back.
async::awaitable<void> take_user_configuration(PoolState& state);

// Keeps a line for the next lease's holder (its run's history): what the
// pool changed or took in the clone's configuration.
void note_configuration_change(PoolState& state, std::string line);

// Keeps the latest changes (key names only) for the pool's status; `run` is
// the run whose desk was out when it was put back, when known.
void record_config_changes(PoolState& state, const std::vector<ConfigChange>& changes,
                           ConfigChangeAction what, std::optional<util::Uuid> run);

// A configuration key as the status shows it: a URL in it (a rewrite rule's
// `url.<base>.insteadof`) without its user part, which may be a token.
std::string config_key_shown(std::string_view key);

}  // namespace korvel::workspace
