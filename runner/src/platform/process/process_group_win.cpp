#include <windows.h>

#include "platform/process/process_group.h"
#include "platform/win_util.h"

// Windows has no process groups: an agent and what it starts share a job
// object, which ends them all when the daemon that holds it goes. What one
// daemon records for the next is so the agent process itself, known by its id
// and its creation time (which tells it from a later process given the same
// id); its "group" is its own id.
namespace korvel::platform {

namespace {

win::UniqueHandle open_process(std::int64_t pid, DWORD access) {
  if (pid <= 0 || pid > 0xffffffff) return win::UniqueHandle();
  return win::UniqueHandle(::OpenProcess(access, FALSE, static_cast<DWORD>(pid)));
}

// The creation time in 100 ns units, when the process still runs.
std::optional<std::uint64_t> creation_time(HANDLE process) {
  if (::WaitForSingleObject(process, 0) != WAIT_TIMEOUT) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

}  // namespace

std::optional<std::uint64_t> process_start_ticks(std::int64_t pid) {
  auto h = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE);
  if (!h.valid()) return std::nullopt;
  return creation_time(h.get());
}

std::int64_t process_group_of(std::int64_t pid) { return process_start_ticks(pid) ? pid : -1; }

bool kill_recorded_group(std::int64_t pgid, std::uint64_t start_ticks) {
  if (pgid == static_cast<std::int64_t>(::GetCurrentProcessId())) return false;
  auto h = open_process(pgid, PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | PROCESS_TERMINATE);
  if (!h.valid()) return false;
  auto started = creation_time(h.get());
  if (!started || *started != start_ticks) return false;
  return ::TerminateProcess(h.get(), 1) != 0;
}

}  // namespace korvel::platform
