#include <windows.h>

#include "platform/daemon_process.h"
#include "platform/unsupported.h"
#include "platform/win_util.h"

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

Status stop_process_group(pid_t, StopRequest) {
  return Err(not_supported_yet("stopping a process group"));
}

Result<std::filesystem::path> current_executable() {
  // A long path needs more than MAX_PATH; the size tells when the buffer was
  // too small (the name is then cut and the error set).
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return Err(win::last_error());
    if (n < name.size()) {
      name.resize(n);
      return std::filesystem::path(std::move(name));
    }
    if (name.size() >= 32768) return Err(win::last_error());
    name.resize(name.size() * 2);
  }
}

Result<ProcessImage> process_image(pid_t, const std::filesystem::path&) {
  return Err(not_supported_yet("reading a process's program"));
}

}  // namespace korvel::platform
