/*
 * Keeps a running agent's process group in its desk's lock file and uses that record later to stop
 * the group. Recording and the end-of-run step both parse the whole file, change some fields and
 * store it again, so the other fields read carry over. Group number and start ticks belong
 * together, because a number alone may since have passed to another group.
 */
#include "workspace/agent_group.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/process/process_group.h"
#include "util/log.h"
#include "util/path_text.h"
#include "workspace/desk_heal.h"
#include "workspace/layout.h"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kGroupTarget = "korvel::workspace::recovery";

}  // namespace

Status record_lease_agent(const WorktreeLease& lease, std::int64_t agent_pid) {
  if (!lease.holds_desk()) return ok_status();
  // Read before the lock file is opened, so an agent that has already ended leaves the file as it
  // was.
  std::optional<std::uint64_t> started = platform::process_start_ticks(agent_pid);
  if (!started) return Err(Error::format("agent process {} is not running", agent_pid));
  fs::path file = lock_file_path(lease.path().parent_path(), lease.desk_id());
  std::string text;
  {
    // The enclosing block closes the stream before the same file is stored again.
    std::ifstream in(file, std::ios::binary);
    if (!in) return Err(Error::format("reading lock file {}", util::path_to_utf8(file)));
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto lock = read_lock_file(text);
  if (!lock.ok())
    return Err(std::move(lock).error().context("reading lock file " + util::path_to_utf8(file)));
  lock->agent_pgid = platform::process_group_of(agent_pid);
  lock->agent_start_ticks = *started;
  return store_lock_file(file, *lock);
}

bool stop_recorded_group(std::int64_t pgid, std::uint64_t start_ticks) {
  return platform::kill_recorded_group(pgid, start_ticks);
}

bool stop_recorded_agent_group(std::int64_t pgid, std::uint64_t start_ticks) {
  if (!stop_recorded_group(pgid, start_ticks)) return false;
  util::log::warn(kGroupTarget, "stopped the agent of a run the daemon lost", {{"pgid", pgid}});
  return true;
}

}  // namespace korvel::workspace

namespace korvel::workspace {

DeskReadied ready_desk_for_salvage(const CheckedWorktree& desk, const std::string& ending,
                                   bool heal, fs::file_time_type before) {
  // The folder's name gives the lock file's number: "wt-12" leads to 12. Another name, or a lock
  // file that cannot be read or parsed, returns an empty result with nothing stopped or removed.
  const std::string name = util::path_to_utf8(desk.path.filename());
  if (!name.starts_with("wt-")) return {};
  const std::optional<std::uint64_t> n = parse_desk_number(std::string_view(name).substr(3));
  if (!n) return {};
  const fs::path file = lock_file_path(desk.path.parent_path(), *n);
  std::string text;
  {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto lock = read_lock_file(text);
  if (!lock.ok()) return {};
  DeskReadied out;
  out.branch = lock->branch;
  lock->ending = ending;
  (void)store_lock_file(file, *lock);
  if (!heal) return out;
  // The group is stopped first, since a git command still running in it could hold a lock file or
  // create a new one after the removal.
  if (lock->agent_pgid && lock->agent_start_ticks) {
    (void)stop_recorded_group(*lock->agent_pgid, *lock->agent_start_ticks);
  }
  out.removed = remove_stale_git_locks(desk, before);
  return out;
}

}  // namespace korvel::workspace
