// The daemon's operating-system service behind one interface.
//
// On Linux two backends: a systemd user unit `korvel.service`, and a direct
// backend for hosts without a user service manager (CI has none), which runs
// `korvel __run` as a detached process with a pidfile. Both report systemd's
// state words ("active", "inactive", "failed", "activating"), which the
// terminal UI colours. The backend is chosen automatically (systemd when
// `systemctl --user` answers) or by KORVEL_SERVICE_BACKEND=systemd|direct.
//
// On Windows the one service is the scheduled task "Korvel" that runs the
// daemon at logon (schtasks.h); its state is schtasks.exe's listing of the
// task, shown whole.
//
// Every operation prints nothing; the commands say what happened.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/paths.h"
#include "util/result.h"

namespace korvel::service {

inline constexpr std::string_view kUnitName = "korvel.service";

struct ServiceStatus {
  std::string state;  // "active", "inactive", "failed" or "activating"
  std::string text;   // a human description, shown whole and never parsed
};

class ServiceBackend {
 public:
  virtual ~ServiceBackend() = default;

  // "systemd" or "direct".
  virtual std::string_view name() const = 0;
  // What the install line names: "systemd user unit korvel.service", ….
  virtual std::string description() const = 0;

  // Writes (or replaces) the service so that it runs `"<exe>" __run` for these
  // folders, and enables it where that means something.
  virtual boost::asio::awaitable<Status> install() = 0;
  // Whether the service definition exists. An error when that cannot be told.
  virtual boost::asio::awaitable<Result<bool>> installed() = 0;
  // Removes the service definition; true when there was one.
  virtual boost::asio::awaitable<Result<bool>> uninstall() = 0;
  // Starts the daemon; a daemon that already runs is left alone.
  virtual boost::asio::awaitable<Status> start() = 0;
  // Stops the daemon; one that does not run is success.
  virtual boost::asio::awaitable<Status> stop() = 0;
  // Stops and starts: afterwards no daemon of before runs.
  virtual boost::asio::awaitable<Status> restart() = 0;
  virtual boost::asio::awaitable<Result<ServiceStatus>> status() = 0;
  // The status once a start, stop or restart another command has under way
  // has ended: what a command reports of a daemon that went away while it
  // waited. A backend without such a step in between answers status().
  virtual boost::asio::awaitable<Result<ServiceStatus>> settled_status() { return status(); }
  // The pid of the daemon the service runs now, when it runs one.
  virtual boost::asio::awaitable<std::optional<long>> daemon_pid() = 0;
  // Whether daemon_pid can tell at all. The task scheduler does not name the
  // process it started: there an absent pid means nothing, and callers wait
  // for the daemon's answer instead.
  virtual bool knows_daemon_pid() const { return true; }
  // Lets the service run without a login session (systemd's linger); a no-op
  // where that has no meaning.
  virtual boost::asio::awaitable<Status> keep_running_after_logout() = 0;
};

// The backend for `paths`, running `executable` (the running program unless
// given). On Linux KORVEL_SERVICE_BACKEND decides when set (an unknown value
// is an error); on Windows it is always the scheduled task.
boost::asio::awaitable<Result<std::unique_ptr<ServiceBackend>>> make_service_backend(
    const config::Paths& paths, std::filesystem::path executable = {});

std::unique_ptr<ServiceBackend> make_systemd_backend(const config::Paths& paths,
                                                     std::filesystem::path executable);
// How long a stopped direct daemon has to exit before its group gets SIGKILL.
inline constexpr std::chrono::milliseconds kDirectStopGrace{10000};
std::unique_ptr<ServiceBackend> make_direct_backend(
    const config::Paths& paths, std::filesystem::path executable,
    std::chrono::milliseconds stop_grace = kDirectStopGrace);

// The scheduled task's backend (the only one on Windows). An empty
// `executable` is the running program, looked up when the task is installed.
std::unique_ptr<ServiceBackend> make_schtasks_backend(const config::Paths& paths,
                                                      std::filesystem::path executable);

// Refuses a path that cannot be written into a service definition (`what`
// names it in the message): one that is not valid UTF-8 or that holds a
// control character.
Status check_service_exe_path(const std::filesystem::path& exe, std::string_view what = "service");

}  // namespace korvel::service
