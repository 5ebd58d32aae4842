// The identity calls of daemon_process.h on Windows. Their one user, the
// direct service backend, is Linux's (Windows runs the daemon as a scheduled
// task): here a process is known by its id alone, as the rest of this file's
// Windows half knows it.
#include "platform/daemon_process.h"

namespace korvel::platform {

// The one user of `record` is Linux's; here it is kept after the start, and
// a program it could not be kept for is ended.
Result<ProcessIdentity> spawn_detached_identified(const DetachedCommand& command,
                                                  const DetachedRecord& record) {
  TRY_ASSIGN(pid_t pid, spawn_detached(command));
  const ProcessIdentity started{pid, 0, {}};
  if (!record) return started;
  Status kept = record(started);
  if (!kept.ok()) {
    (void)stop_identified_group(started, StopRequest::Kill);
    return Err(std::move(kept).error());
  }
  return started;
}

std::optional<ProcessIdentity> identify_process(pid_t pid) {
  if (!process_running(pid)) return std::nullopt;
  return ProcessIdentity{pid, 0, {}};
}

bool identity_running(const ProcessIdentity& who) { return process_running(who.pid); }

Status stop_identified_group(const ProcessIdentity& who, StopRequest how) {
  if (!identity_running(who)) return {};
  return stop_process_group(who.pid, how);
}

}  // namespace korvel::platform
