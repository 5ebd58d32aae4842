// Restarting the daemon and waiting until it is usable: it answers a status
// request over the socket, then reports a cloud connection. Never fails as a
// whole: every problem becomes an outcome the caller prints in its own words.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "config/paths.h"
#include "ipc/status_snapshot.h"
#include "service/backend.h"

namespace korvel::service {

struct ReloadOutcome {
  std::string summary;
  std::string service_state;          // the backend's state word at the end, or "unknown"
  std::optional<std::string> detail;  // present exactly when !ok
  bool ok = false;
  // A Ctrl+C (or SIGTERM, SIGHUP) came while the restart ran. It is held off
  // from the stop until the new daemon runs, so the reload ends either before
  // the stop (`summary` says nothing was restarted) or with a daemon started
  // and not waited for; ok is false either way.
  bool interrupted = false;
};

// The fixed limits; tests shorten them.
struct ReloadTiming {
  std::chrono::milliseconds ipc_limit{5000};
  std::chrono::milliseconds cloud_limit{30000};
  std::chrono::milliseconds pause{250};
  std::chrono::milliseconds progress_every{5000};
  // How long a restart waits for another command's restart to end. Past it
  // (a command stuck with the lock) it restarts anyway, with a WARN.
  std::chrono::milliseconds turn_limit{60000};
};

// Makes sure the service is installed (re-installing it when it is not, with
// the install line on standard output), restarts it, and waits for a daemon
// that started after the restart began: when a daemon answered before, the
// one that answers afterwards must report a shorter uptime than the time
// since. Restarts by several commands at once take turns, through a lock in
// the data folder (each would otherwise stop the daemon another is waiting
// for, and report the other's restart as its own failure); one that had to
// wait asks the daemon once more before it reports a failure. With `verbose`, progress lines go to
// standard error. Without `announce_install` nothing goes to standard output either (the terminal
// UI owns the screen).
boost::asio::awaitable<ReloadOutcome> reload_service(const config::Paths& paths,
                                                     ServiceBackend& backend, bool verbose,
                                                     ReloadTiming timing = {},
                                                     bool announce_install = true);

// Restarts the service in this data folder's turn, as reload_service takes
// it, without waiting for the daemon (a command that restarts only because the
// service definition changed). True when a Ctrl+C came meanwhile: it was held
// off until the restart was done.
boost::asio::awaitable<Result<bool>> restart_in_turn(
    const config::Paths& paths, ServiceBackend& backend,
    std::chrono::milliseconds turn_limit = ReloadTiming{}.turn_limit);

// Where the daemon's log (logs/daemon.log, which the direct backend appends
// to) ends now, so that a start reads only what the daemon it started wrote.
std::uintmax_t daemon_log_end(const config::Paths& paths);
// The first line of the last error the daemon logged after `from` (a line of
// level ERROR, or the "Error: " report it exits with), if any.
std::optional<std::string> last_daemon_error(const config::Paths& paths, std::uintmax_t from);

// After a start: waits up to `limit` until the daemon the service runs holds
// the folders' instance lock and answers a status request (success), or no
// longer runs (failure, with its last logged error, or the log to read). A
// daemon still starting at the limit counts as started, unless another daemon
// holds the folders' instance lock (failure: the new one cannot serve them).
// A backend that cannot name the daemon's pid is taken at its word at once.
boost::asio::awaitable<Status> confirm_started(const config::Paths& paths, ServiceBackend& backend,
                                               std::uintmax_t log_from,
                                               std::chrono::milliseconds limit);

// Runs a start or restart of the service to its end with Ctrl+C, SIGTERM and
// SIGHUP held off: ended between its stop and its start, or between recording
// the new daemon and letting it run, the command would leave no daemon, and a
// pid file that reads as a daemon that crashed. True when one came meanwhile.
boost::asio::awaitable<Result<bool>> run_held(boost::asio::awaitable<Status> step);

// What a failed restart adds when it left the service stopped (the stop
// happened, the start did not): the sentence that says so and how to start
// it; empty when the service is not known to be stopped.
boost::asio::awaitable<std::string> stopped_note(ServiceBackend& backend);
inline constexpr std::string_view kStoppedSentence =
    "the daemon is stopped; `korvel start` starts it";

// How long a start waits for the daemon it started to answer, or to die.
inline constexpr std::chrono::milliseconds kStartConfirmLimit{2000};

// Starts the service and confirms the start (confirm_started, reading the
// log from where it ended before): `korvel start` and the terminal UI's
// start both, so that a daemon that dies at once is a failed start with its
// reason wherever it was started from.
boost::asio::awaitable<Status> start_confirmed(
    const config::Paths& paths, ServiceBackend& backend,
    std::chrono::milliseconds limit = kStartConfirmLimit);

// "(no runners)", the one name, or "{n} runners ({names joined by ", "})".
std::string format_runner_names(const ipc::StatusSnapshot& snapshot);

// The line every install prints on standard output.
std::string install_line(const ServiceBackend& backend);

}  // namespace korvel::service
