#include "ipc/daemon_probe.h"

#include <sys/types.h>

#include <limits>
#include <string>
#include <vector>

#include "ipc/endpoint.h"
#include "platform/daemon_process.h"
#include "util/path_text.h"

namespace korvel::ipc {

std::optional<long> locked_daemon_pid(const std::filesystem::path& endpoint) {
  const std::optional<long> recorded = read_daemon_instance(endpoint).pid;
  if (!recorded) return std::nullopt;
  if (*recorded > std::numeric_limits<pid_t>::max()) return std::nullopt;
  const auto pid = static_cast<pid_t>(*recorded);
  if (!platform::process_running(pid)) return std::nullopt;
  if (!platform::process_holds_lock(pid, ipc_instance_lock_file(endpoint))) return std::nullopt;
  return recorded;
}

std::string folders_taken_text(std::optional<long> holder, const std::filesystem::path& endpoint) {
  // The data folder is the runtime folder's parent.
  const std::string folders = util::path_to_utf8(endpoint.parent_path().parent_path());
  const std::string who = holder ? "another korvel daemon (pid " + std::to_string(*holder) + ")"
                                 : std::string("another korvel daemon (starting)");
  return who + " already serves these folders (" + folders + "); stop it first";
}

}  // namespace korvel::ipc
