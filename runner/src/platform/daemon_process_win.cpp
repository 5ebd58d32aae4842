#include "platform/daemon_process.h"
#include "platform/unsupported.h"

namespace korvel::platform {

Result<pid_t> spawn_detached(const DetachedCommand&) {
  return Err(not_supported_yet("starting a detached process"));
}

bool process_running(pid_t) { return false; }

bool session_leader_running(pid_t) { return false; }

Status stop_process_group(pid_t, StopRequest) { return Err(not_supported_yet("stopping a process group")); }

Result<std::filesystem::path> current_executable() {
  return Err(not_supported_yet("finding the running program"));
}

Result<ProcessImage> process_image(pid_t, const std::filesystem::path&) {
  return Err(not_supported_yet("reading a process's program"));
}

}  // namespace korvel::platform
