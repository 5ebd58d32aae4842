// The desktop's own `korvel` children for a workspace: the short-lived
// `__managed` verbs and the workspace's daemon (`korvel __run`).
//
// The desktop keeps one daemon per workspace slug, only for as long as it runs
// itself; nothing of this record is written to disk. Starts and stops take one
// lock, so they run one after another; the readiness poll runs without it.
//
// A daemon never outlives its desktop by much: it gets SIGTERM when the
// desktop dies (a parent-death signal, so a killed desktop leaves no orphan
// polling the cloud). Should one still run (it was stopping, or came from a
// desktop of another build), a start adopts the orphan instead of starting a
// second beside it. Only an orphan: while another copy of the program holds
// the desktop's lock (desktop_lock.h), its daemons are its own and a start
// here touches nothing. And only the folders' daemon: the process answering
// on the endpoint must be the one the daemon's instance lock and record name.
// An adopted daemon is ended like the others, after the same check again, so
// a pid that has since been reused is never signalled.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/managed_runner/managed_paths.h"
#include "platform/process/child.h"
#include "platform/process/command.h"
#include "util/async/mutex.h"
#include "util/result.h"

namespace korvel::managed_runner {

// The shipped `korvel` with `args`, the workspace's KORVEL_CONFIG_DIR and
// KORVEL_DATA_DIR on top of the desktop's environment, standard input from the
// null device.
platform::Command managed_command(const ManagedPaths& paths, std::vector<std::string> args);

// Runs a `__managed` verb child to its end (at most `limit`, then its group is
// killed) and returns its trimmed standard output. Failures: "{spawn_context}:
// {error}" when the program cannot be run, "waiting for korvel {verb}:
// {error}", "korvel {verb} failed: {trimmed stderr}".
boost::asio::awaitable<Result<std::string>> wait_managed_verb(
    platform::Command command, std::string_view verb, std::string_view spawn_context,
    std::chrono::steady_clock::duration limit = std::chrono::minutes(2));

struct ReadinessOptions {
  int attempts = 40;
  std::chrono::milliseconds pause{250};
  // Bound on each status_get exchange: a daemon that accepts but never answers
  // must not hold the start.
  std::chrono::milliseconds call_limit{2000};
};

class DaemonState {
 public:
  // Slugs with a recorded daemon (running or not), in order.
  boost::asio::awaitable<std::vector<std::string>> slugs();

  // A daemon of this desktop's own, or an adopted one: its process id and
  // the endpoint whose instance lock and record vouch for it.
  struct Recorded {
    std::optional<platform::Child> child{};
    pid_t adopted = 0;
    std::filesystem::path endpoint{};
  };

 private:
  friend boost::asio::awaitable<Status> managed_start_daemon(DaemonState&, const AppFolders&,
                                                             std::string_view, ReadinessOptions);
  friend boost::asio::awaitable<void> stop_managed_daemons(DaemonState&);
  async::Mutex<std::map<std::string, Recorded>> children_;
};

// Starts the workspace's daemon unless it already runs: refuses while another
// live desktop holds the desktop's folders ("another Korvel desktop (pid N)
// manages the workspace daemons of {folder}"), rebinds the engine paths,
// adopts an orphaned daemon that answers on the endpoint, or starts
// `korvel __run` with its standard error appended to
// data_dir/desktop-daemon.log, and polls status_get until it answers. A daemon
// that exits meanwhile fails the start at once: "korvel __run exited
// ({status}): {last line of its log}". When no attempt succeeds, the daemon is
// left running and recorded, and the last attempt's failure is returned.
boost::asio::awaitable<Status> managed_start_daemon(DaemonState& state, const AppFolders& folders,
                                                    std::string_view slug,
                                                    ReadinessOptions options = {});

// Ends every recorded daemon, lowest slug first (SIGTERM to its group, SIGKILL
// after a grace, each wait bounded), and empties the record. Reports nothing.
boost::asio::awaitable<void> stop_managed_daemons(DaemonState& state);

}  // namespace korvel::managed_runner
