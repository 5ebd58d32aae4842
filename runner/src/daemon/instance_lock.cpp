#include "daemon/instance_lock.h"

#include <system_error>
#include <thread>

#include "ipc/daemon_probe.h"
#include "ipc/endpoint.h"
#include "platform/identity.h"
#include "util/path_text.h"

namespace korvel::daemon {

InstanceLock::~InstanceLock() {
  if (!lock_.held()) return;
  // While the lock is still ours, so a next daemon's record is never removed.
  std::error_code ec;
  std::filesystem::remove(ipc::ipc_instance_file(endpoint_), ec);
}

Result<InstanceLock> take_instance_lock(const std::filesystem::path& endpoint,
                                        const std::filesystem::path& socket,
                                        std::chrono::milliseconds patience) {
  const std::filesystem::path file = ipc::ipc_instance_lock_file(endpoint);
  Result<platform::FileLock> opened = platform::FileLock::open(file);
  if (!opened.ok()) {
    return Err(std::move(opened).error().context("opening the daemon's instance lock " +
                                                 util::path_to_utf8(file)));
  }
  platform::FileLock lock = std::move(opened).value();
  const auto give_up = std::chrono::steady_clock::now() + patience;
  for (;;) {
    Result<bool> taken = lock.try_lock();
    if (!taken.ok()) {
      return Err(std::move(taken).error().context("taking the daemon's instance lock " +
                                                  util::path_to_utf8(file)));
    }
    if (*taken) break;
    if (std::chrono::steady_clock::now() >= give_up) {
      return Err(Error(ipc::folders_taken_text(ipc::locked_daemon_pid(endpoint), endpoint)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ipc::DaemonInstance self;
  self.pid = platform::current_process_id();
  self.socket = socket;
  if (Status written = ipc::write_daemon_instance(endpoint, self); !written.ok()) {
    return Err(std::move(written).error().context(
        "writing the daemon's record " + util::path_to_utf8(ipc::ipc_instance_file(endpoint))));
  }
  return InstanceLock(std::move(lock), endpoint);
}

}  // namespace korvel::daemon
