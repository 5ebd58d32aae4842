#include "platform/daemon_process.h"
#include "platform/unsupported.h"

namespace korvel::platform {

Result<pid_t> spawn_detached(const DetachedCommand&) {
  return Err(not_supported_yet("starting a detached process"));
}

bool process_running(pid_t) { return false; }

bool session_leader_running(pid_t) { return false; }

// Another process's locks, arguments, environment and folder are not read yet:
// every process reads as "not ours", so nothing is signalled or adopted.
bool process_holds_lock(pid_t, const std::filesystem::path&) { return false; }

std::vector<std::string> process_arguments(pid_t) { return {}; }

std::optional<std::string> process_environment(pid_t, std::string_view) { return std::nullopt; }

std::optional<std::filesystem::path> process_working_dir(pid_t) { return std::nullopt; }

Status stop_process_group(pid_t, StopRequest) { return Err(not_supported_yet("stopping a process group")); }

Result<std::filesystem::path> current_executable() {
  return Err(not_supported_yet("finding the running program"));
}

Result<ProcessImage> process_image(pid_t, const std::filesystem::path&) {
  return Err(not_supported_yet("reading a process's program"));
}

}  // namespace korvel::platform
