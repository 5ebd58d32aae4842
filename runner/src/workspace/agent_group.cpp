#include "workspace/agent_group.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "util/log.h"
#include "workspace/layout.h"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kGroupTarget = "korvel::workspace::recovery";

struct StatFields {
  char state = 0;
  long pgrp = 0;
  std::uint64_t start_ticks = 0;
};

// The fields after the command name (which may hold spaces and parentheses).
std::optional<StatFields> read_stat(const fs::path& stat_file) {
  std::ifstream in(stat_file);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  StatFields f;
  long ppid = 0;
  rest >> f.state >> ppid >> f.pgrp;
  // Fields 6 to 21, then the start time (field 22).
  std::string skip;
  for (int i = 6; i <= 21; ++i) rest >> skip;
  rest >> f.start_ticks;
  if (!rest) return std::nullopt;
  return f;
}

bool is_running(const StatFields& f) { return f.state != 'Z' && f.state != 'X'; }

}  // namespace

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  auto f = read_stat(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!f || !is_running(*f)) return std::nullopt;
  return f->start_ticks;
}

Status record_lease_agent(const WorktreeLease& lease, pid_t agent_pid) {
  if (!lease.holds_desk()) return ok_status();
  std::optional<std::uint64_t> started = process_start_ticks(agent_pid);
  if (!started) return Err(Error::format("agent process {} is not running", agent_pid));
  fs::path file = lock_file_path(lease.path().parent_path(), lease.desk_id());
  std::string text;
  {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Err(Error::format("reading lock file {}", file.string()));
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto lock = read_lock_file(text);
  if (!lock.ok()) return Err(std::move(lock).error().context("reading lock file " + file.string()));
  lock->agent_pgid = static_cast<std::int64_t>(::getpgid(agent_pid));
  lock->agent_start_ticks = *started;
  return store_lock_file(file, *lock);
}

bool stop_recorded_group(std::int64_t pgid, std::uint64_t start_ticks) {
  if (pgid <= 1 || pgid == static_cast<std::int64_t>(::getpgrp())) return false;
  bool ours = false;
  if (auto leader = read_stat(fs::path("/proc") / std::to_string(pgid) / "stat");
      leader && is_running(*leader)) {
    ours = leader->pgrp == pgid && leader->start_ticks == start_ticks;
  } else {
    // The leader has gone; its children may still run in its group.
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      auto f = read_stat(it->path() / "stat");
      if (f && is_running(*f) && f->pgrp == pgid && f->start_ticks >= start_ticks) {
        ours = true;
        break;
      }
    }
  }
  if (!ours) return false;
  return ::killpg(static_cast<pid_t>(pgid), SIGKILL) == 0;
}

bool stop_recorded_agent_group(std::int64_t pgid, std::uint64_t start_ticks) {
  if (!stop_recorded_group(pgid, start_ticks)) return false;
  util::log::warn(kGroupTarget, "stopped the agent of a run the daemon lost",
                  {{"pgid", pgid}});
  return true;
}

}  // namespace korvel::workspace
