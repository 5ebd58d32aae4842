#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/process/pidfd_posix.h"
#include "platform/process/process_group.h"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;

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

// The leader has gone; its children may still run in its group. The group's
// number is free again the moment the last of them leaves, and a killpg after
// the scan could reach a group made since: each member is signalled instead,
// through a descriptor of its own opened before it is checked, which reaches
// that very process or none. A member may start another meanwhile, so the
// scan is repeated until it finds none (each pass kills what it found).
bool kill_members(std::int64_t pgid, std::uint64_t start_ticks) {
  constexpr int kPasses = 8;
  bool killed = false;
  for (int pass = 0; pass < kPasses; ++pass) {
    bool found = false;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const int fd = detail::pidfd_open(static_cast<pid_t>(std::stol(name)), 0);
      if (fd < 0) continue;
      auto f = read_stat(it->path() / "stat");
      if (f && is_running(*f) && f->pgrp == pgid && f->start_ticks >= start_ticks &&
          detail::pidfd_send_signal(fd, SIGKILL) == 0) {
        found = killed = true;
      }
      ::close(fd);
    }
    if (!found) break;
  }
  return killed;
}

}  // namespace

std::optional<std::uint64_t> process_start_ticks(std::int64_t pid) {
  auto f = read_stat(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!f || !is_running(*f)) return std::nullopt;
  return f->start_ticks;
}

std::int64_t process_group_of(std::int64_t pid) {
  return static_cast<std::int64_t>(::getpgid(static_cast<pid_t>(pid)));
}

bool kill_recorded_group(std::int64_t pgid, std::uint64_t start_ticks) {
  if (pgid <= 1 || pgid == static_cast<std::int64_t>(::getpgrp())) return false;
  if (auto leader = read_stat(fs::path("/proc") / std::to_string(pgid) / "stat");
      leader && is_running(*leader)) {
    // A running leader holds the group's number: no other group can have it.
    return leader->pgrp == pgid && leader->start_ticks == start_ticks &&
           ::killpg(static_cast<pid_t>(pgid), SIGKILL) == 0;
  }
  return kill_members(pgid, start_ticks);
}

}  // namespace korvel::platform
