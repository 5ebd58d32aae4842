#include "ipc/daemon_probe.h"

#include <sys/types.h>

#include <limits>
#include <string>
#include <vector>

#include "ipc/endpoint.h"
#include "platform/daemon_process.h"
#include "util/path_text.h"

namespace korvel::ipc {

namespace {

// The data folder a `korvel` process resolves, from its own arguments and
// environment as the command line does (--data-dir, KORVEL_DATA_DIR, then the
// XDG default), relative to its own working folder.
std::optional<std::filesystem::path> data_folder_of(pid_t pid,
                                                    const std::vector<std::string>& args) {
  std::optional<std::filesystem::path> folder;
  for (std::size_t i = 1; i < args.size() && !folder; ++i) {
    if (args[i] == "--data-dir" && i + 1 < args.size()) folder = util::path_from_utf8(args[i + 1]);
    if (args[i].starts_with("--data-dir=")) folder = util::path_from_utf8(args[i].substr(11));
  }
  if (!folder) {
    if (auto v = platform::process_environment(pid, "KORVEL_DATA_DIR"); v && !v->empty())
      folder = util::path_from_utf8(*v);
  }
  if (!folder) {
    std::optional<std::filesystem::path> base;
    if (auto xdg = platform::process_environment(pid, "XDG_DATA_HOME");
        xdg && util::path_from_utf8(*xdg).is_absolute()) {
      base = util::path_from_utf8(*xdg);
    } else if (auto home = platform::process_environment(pid, "HOME");
               home && util::path_from_utf8(*home).is_absolute()) {
      base = util::path_from_utf8(*home) / ".local" / "share";
    }
    if (!base) return std::nullopt;
    folder = *base / "korvel";
  }
  if (folder->is_relative()) {
    std::optional<std::filesystem::path> cwd = platform::process_working_dir(pid);
    if (!cwd) return std::nullopt;
    folder = *cwd / *folder;
  }
  return folder;
}

bool runs_over_folders(const std::filesystem::path& endpoint, pid_t pid) {
  const std::vector<std::string> args = platform::process_arguments(pid);
  if (args.empty() || util::path_from_utf8(args[0]).filename() != "korvel") return false;
  bool daemon_verb = false;
  for (std::size_t i = 1; i < args.size(); ++i) daemon_verb |= args[i] == "__run";
  if (!daemon_verb) return false;
  std::optional<std::filesystem::path> theirs = data_folder_of(pid, args);
  if (!theirs) return false;
  std::error_code ec;
  const std::filesystem::path ours =
      std::filesystem::absolute(endpoint.parent_path().parent_path(), ec);
  if (ec) return false;
  return std::filesystem::equivalent(*theirs, ours, ec) && !ec;
}

}  // namespace

std::optional<long> locked_daemon_pid(const std::filesystem::path& endpoint) {
  const std::optional<long> recorded = read_daemon_instance(endpoint).pid;
  if (!recorded) return std::nullopt;
  if (*recorded > std::numeric_limits<pid_t>::max()) return std::nullopt;
  const auto pid = static_cast<pid_t>(*recorded);
  if (!platform::process_running(pid)) return std::nullopt;
  if (!platform::process_holds_lock(pid, ipc_instance_lock_file(endpoint))) return std::nullopt;
  return recorded;
}

bool is_folder_daemon(const std::filesystem::path& endpoint, long pid) {
  if (pid <= 1 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (locked_daemon_pid(endpoint) == pid) return true;
  const auto id = static_cast<pid_t>(pid);
  return platform::process_running(id) && runs_over_folders(endpoint, id);
}

std::string folders_taken_text(std::optional<long> holder, const std::filesystem::path& endpoint) {
  // The data folder is the runtime folder's parent.
  const std::string folders = util::path_to_utf8(endpoint.parent_path().parent_path());
  const std::string who = holder ? "another korvel daemon (pid " + std::to_string(*holder) + ")"
                                 : std::string("another korvel daemon");
  return who + " already serves these folders (" + folders + "); stop it first";
}

}  // namespace korvel::ipc
