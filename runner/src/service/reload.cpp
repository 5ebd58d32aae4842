#include "service/reload.h"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>

#include "ipc/client.h"
#include "ipc/daemon_probe.h"
#include "ipc/endpoint.h"
#include "platform/file_lock.h"
#include "platform/signal_latch.h"
#include "util/async/clock.h"
#include "util/async/timeout.h"
#include "util/log.h"
#include "util/path_text.h"

namespace korvel::service {

namespace {

using boost::asio::awaitable;
using Ms = std::chrono::milliseconds;

constexpr std::string_view kReloadTarget = "korvel::service::reload";

void progress(bool verbose, std::string_view line) {
  if (!verbose) return;
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

long whole_seconds(Ms d) { return static_cast<long>(d.count() / 1000); }

// One attempt: a fresh connection, one status request, bounded by `limit`.
awaitable<std::optional<ipc::StatusSnapshot>> ask_status(const config::Paths& paths, Ms limit) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto connection = co_await ipc::ipc_connect(ex, config::ipc_socket_path(paths));
  if (!connection.ok()) co_return std::nullopt;
  ipc::CallOptions options;
  options.limit = limit;
  ipc::Request request = ipc::request::StatusGet{};
  auto reply = co_await ipc::ipc_call(*connection, std::move(request), options);
  if (!reply.ok()) co_return std::nullopt;
  if (auto* status = std::get_if<ipc::response::Status>(&*reply)) co_return status->snapshot;
  co_return std::nullopt;
}

// What became of the service's daemon that is gone, once what another
// command had under way has ended: the service runs another (that command's
// restart), was left stopped (its stop), or neither (the daemon exited).
// A settled "active" whose daemon is gone by the look at its pid right after
// was the daemon of a later command, which a stop under way since has ended:
// that is no exit, and the state is settled again.
enum class Gone { kReplaced, kStopped, kExited };
awaitable<Gone> what_became_of(ServiceBackend& backend) {
  constexpr int kLooks = 3;
  for (int look = 1;; ++look) {
    auto status = co_await backend.settled_status();
    if (co_await backend.daemon_pid()) co_return Gone::kReplaced;
    if (status.ok() && status->state == "inactive") co_return Gone::kStopped;
    if (!status.ok() || status->state != "active" || look == kLooks) co_return Gone::kExited;
  }
}

struct Waiter {
  const config::Paths& paths;
  const ReloadTiming& timing;
  ServiceBackend& backend;
  bool verbose;
  // Set when a daemon answered before the restart: then only one younger than
  // `restart_began` counts.
  bool older_daemon_seen = false;
  async::TimePoint restart_began{};
  // Set when a wait ended because the service's daemon was gone, not because
  // its limit ran out; `stopped`: another command stopped the service.
  bool daemon_exited = false;
  bool stopped = false;
  // Set when the daemon waited for was replaced by another command (its stop,
  // then a start): a limit that runs out then says so, not that this
  // restart's daemon missed IPC or the cloud.
  bool replaced = false;
  std::optional<long> watched{};
  // The reload's own catch of Ctrl+C: once the restart is done, a wait ends
  // at the first one (the daemon keeps starting without this command).
  const platform::SignalLatch* latch = nullptr;
  bool interrupted = false;

  // The daemon that held the folders before the restart, when one did.
  std::optional<long> older_pid{};

  bool is_new(const ipc::StatusSnapshot& s) const {
    if (!older_daemon_seen) return true;
    // Still the one from before (started by hand, say, moments ago): no
    // uptime makes it the restart's.
    if (older_pid && ipc::locked_daemon_pid(config::ipc_socket_path(paths)) == older_pid)
      return false;
    auto since = std::chrono::duration_cast<Ms>(async::now() - restart_began);
    return static_cast<long>(s.daemon.uptime_secs) <= whole_seconds(since);
  }

  // A daemon started by hand moments ago answers like a new one: the answer
  // counts only when the daemon holding the folders is the service's.
  awaitable<bool> served_by_service() const {
    if (!backend.knows_daemon_pid()) co_return true;
    const std::optional<long> holder = ipc::locked_daemon_pid(config::ipc_socket_path(paths));
    if (!holder) co_return true;
    const std::optional<long> ours = co_await backend.daemon_pid();
    co_return ours == holder;
  }

  awaitable<std::optional<ipc::StatusSnapshot>> wait(std::string_view label, Ms limit,
                                                     bool needs_cloud) {
    async::TimePoint start = async::now();
    async::TimePoint deadline = start + limit;
    async::TimePoint next_print = start + timing.progress_every;
    for (;;) {
      auto left = std::chrono::duration_cast<Ms>(deadline - async::now());
      auto snapshot = co_await ask_status(paths, std::max(left, timing.pause));
      if (snapshot && is_new(*snapshot) && (!needs_cloud || snapshot->daemon.connected) &&
          co_await served_by_service())
        co_return snapshot;
      if (latch && latch->caught()) {
        interrupted = true;
        co_return std::nullopt;
      }
      if (async::now() >= deadline) {
        if (replaced) daemon_exited = stopped = true;
        co_return std::nullopt;
      }
      // A daemon that died will not answer: no use waiting out the limit. One
      // that another command's restart replaced is waited for instead.
      if (backend.knows_daemon_pid()) {
        const std::optional<long> pid = co_await backend.daemon_pid();
        if (!pid) {
          const Gone gone = co_await what_became_of(backend);
          if (gone != Gone::kReplaced) {
            daemon_exited = true;
            stopped = gone == Gone::kStopped;
            co_return std::nullopt;
          }
          replaced = true;
        } else if (watched && *watched != *pid) {
          replaced = true;
        }
        if (pid) watched = pid;
      }
      async::TimePoint now = async::now();
      if (now >= next_print) {
        auto elapsed = std::max(Ms(0), std::chrono::duration_cast<Ms>(now - start));
        progress(verbose, fmt::format("still waiting for {} ({}s elapsed, {}s max)", label,
                                      whole_seconds(elapsed), whole_seconds(limit)));
        next_print = now + timing.progress_every;
      }
      co_await async::sleep_for(timing.pause);
    }
  }
};

awaitable<std::string> state_word(ServiceBackend& backend) {
  auto status = co_await backend.status();
  co_return status.ok() ? status->state : std::string("unknown");
}

awaitable<std::string> status_block(ServiceBackend& backend) {
  auto status = co_await backend.status();
  if (!status.ok())
    co_return fmt::format("(could not read service status: {})", status.error().message());
  co_return fmt::format("service status:\n{}", status->text);
}

// This data folder's turn to restart its daemon, held until the outcome is
// known. nullopt when the lock cannot be had (no folder, a lock that cannot
// be opened, or another command holding it past the limit): the restart then
// goes ahead alone, as before. `waited` tells whether another held it.
awaitable<std::optional<platform::FileLock>> take_restart_turn(const config::Paths& paths, Ms limit,
                                                               bool& waited) {
  const std::filesystem::path file = paths.data_dir / ".restart.lock";
  std::optional<platform::FileLock> held;
  if (!config::ensure_dirs(paths).ok()) co_return held;
  auto opened = platform::FileLock::open(file);
  if (!opened.ok()) {
    util::log::warn(kReloadTarget, fmt::format("restarting without the restart lock {}: {}",
                                               util::path_to_utf8(file), opened.error().full()));
    co_return held;
  }
  auto free_now = opened->try_lock();
  if (free_now.ok() && *free_now) co_return std::move(opened).value();
  waited = true;
  auto taken = co_await async::with_timeout(platform::async_lock(*opened), limit);
  if (!taken || !taken->ok()) {
    util::log::warn(kReloadTarget,
                    fmt::format("another korvel command has been restarting the daemon for {}s; "
                                "restarting anyway",
                                whole_seconds(limit)));
    co_return held;
  }
  co_return std::move(opened).value();
}

}  // namespace

awaitable<Result<bool>> run_held(awaitable<Status> step) {
  auto latch = co_await platform::SignalLatch::install();
  if (!latch.ok())
    util::log::warn(kReloadTarget, fmt::format("Ctrl+C is not held off during the restart: {}",
                                               latch.error().full()));
  Status done = co_await std::move(step);
  const bool caught = latch.ok() && (*latch)->caught();
  if (latch.ok()) co_await (*latch)->release();
  if (!done.ok()) co_return Err(std::move(done).error());
  co_return caught;
}

awaitable<std::string> stopped_note(ServiceBackend& backend) {
  auto status = co_await backend.settled_status();
  if (status.ok() && status->state == "inactive") co_return std::string(kStoppedSentence);
  co_return std::string();
}

awaitable<Result<bool>> restart_in_turn(const config::Paths& paths, ServiceBackend& backend,
                                        Ms turn_limit) {
  bool waited = false;
  std::optional<platform::FileLock> turn = co_await take_restart_turn(paths, turn_limit, waited);
  auto restarted = co_await run_held(backend.restart());
  if (restarted.ok()) co_return restarted;
  std::string note = co_await stopped_note(backend);
  if (note.empty()) co_return restarted;
  co_return Err(std::move(restarted).error().context(note));
}

std::uintmax_t daemon_log_end(const config::Paths& paths) {
  std::error_code ec;
  const std::uintmax_t size =
      std::filesystem::file_size(paths.data_dir / "logs" / "daemon.log", ec);
  return ec ? 0 : size;
}

std::optional<std::string> last_daemon_error(const config::Paths& paths, std::uintmax_t from) {
  // A log shorter than where it ended before was begun anew since (the new
  // daemon's rotation, a log removed): all of it is the new daemon's.
  if (daemon_log_end(paths) < from) from = 0;
  std::ifstream in(paths.data_dir / "logs" / "daemon.log", std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(static_cast<std::streamoff>(from));
  std::optional<std::string> last;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Error: ") || line.find(" ERROR ") != std::string::npos) last = line;
  }
  return last;
}

awaitable<Status> confirm_started(const config::Paths& paths, ServiceBackend& backend,
                                  std::uintmax_t log_from, Ms limit) {
  // Without the service's pid there is nothing to watch: the start is what
  // the service manager said of it.
  if (!backend.knows_daemon_pid()) co_return Status();
  const std::filesystem::path endpoint = config::ipc_socket_path(paths);
  const async::TimePoint deadline = async::now() + limit;
  for (;;) {
    std::optional<long> pid = co_await backend.daemon_pid();
    const Gone gone = pid ? Gone::kReplaced : co_await what_became_of(backend);
    // Another command's restart put a daemon of its own in place: the service
    // runs one, and that one is watched now.
    if (!pid && gone == Gone::kReplaced) {
      co_await async::sleep_for(Ms(50));
      continue;
    }
    if (gone == Gone::kStopped)
      co_return Err(
          Error("the korvel daemon was stopped right after its start (another command stopped the "
                "service)"));
    if (!pid) {
      std::optional<std::string> why = last_daemon_error(paths, log_from);
      if (why) co_return Err(Error(fmt::format("the korvel daemon exited at once: {}", *why)));
      co_return Err(Error(fmt::format("the korvel daemon exited at once; see {}",
                                      util::path_to_utf8(paths.data_dir / "logs" / "daemon.log"))));
    }
    // Another daemon that serves the folders (one started by hand) answers
    // too: only the service's own counts.
    if (ipc::locked_daemon_pid(endpoint) == pid && (co_await ask_status(paths, Ms(500))))
      co_return Status();
    if (async::now() >= deadline) {
      // Still starting: that counts as started, unless another daemon holds
      // the folders. The one started now cannot serve them and is bound to
      // exit, so the start has failed however slowly it finds that out.
      const std::optional<long> holder = ipc::locked_daemon_pid(endpoint);
      if (holder && holder != pid) {
        co_return Err(
            Error("the korvel daemon cannot start: " + ipc::folders_taken_text(holder, endpoint)));
      }
      co_return Status();
    }
    co_await async::sleep_for(Ms(50));
  }
}

awaitable<Status> start_confirmed(const config::Paths& paths, ServiceBackend& backend, Ms limit) {
  const std::uintmax_t log_from = daemon_log_end(paths);
  auto started = co_await run_held(backend.start());
  if (!started.ok()) co_return Err(std::move(started).error());
  co_return co_await confirm_started(paths, backend, log_from, limit);
}

std::string install_line(const ServiceBackend& backend) {
  return fmt::format("installed {}\n", backend.description());
}

std::string format_runner_names(const ipc::StatusSnapshot& snapshot) {
  const auto& runners = snapshot.runners;
  if (runners.empty()) return "(no runners)";
  if (runners.size() == 1) return runners.front().name;
  std::string names;
  for (const auto& r : runners) {
    if (!names.empty()) names += ", ";
    names += r.name;
  }
  return fmt::format("{} runners ({})", runners.size(), names);
}

namespace {

// What a wait that ended because the service's daemon was gone says: which
// daemon exited, when, and, when the service was left stopped (another
// command's stop), that another command stopped it.
std::string exit_text(const Waiter& waiter, std::string_view before) {
  const double after = std::chrono::duration<double>(async::now() - waiter.restart_began).count();
  if (waiter.stopped)
    return fmt::format(
        "Daemon was stopped {:.1f}s after restart {} (another command stopped the service).", after,
        before);
  return fmt::format("Daemon exited {:.1f}s after restart {}.", after, before);
}

// `restarted`: the service manager took the restart.
awaitable<ReloadOutcome> reload_in_turn(const config::Paths& paths, ServiceBackend& backend,
                                        bool verbose, ReloadTiming timing, bool announce_install,
                                        const platform::SignalLatch* latch, bool& restarted);

awaitable<ReloadOutcome> interrupted_outcome(ServiceBackend& backend, std::string_view summary) {
  ReloadOutcome outcome;
  outcome.summary = std::string(summary);
  outcome.service_state = co_await state_word(backend);
  outcome.detail = outcome.summary;
  outcome.interrupted = true;
  co_return outcome;
}

ReloadOutcome connected_outcome(const ipc::StatusSnapshot& snapshot, std::string state) {
  return ReloadOutcome{
      fmt::format("{} — connected to {}", format_runner_names(snapshot), snapshot.daemon.cloud_url),
      std::move(state), std::nullopt, true};
}

}  // namespace

awaitable<ReloadOutcome> reload_service(const config::Paths& paths, ServiceBackend& backend,
                                        bool verbose, ReloadTiming timing, bool announce_install) {
  const async::TimePoint asked = async::now();
  bool waited = false;
  bool restarted = false;
  // Caught from here to the end: a Ctrl+C before the restart ends the reload
  // with nothing restarted, one during it is held off until the new daemon
  // runs, one after ends the wait for it.
  auto latch = co_await platform::SignalLatch::install();
  if (!latch.ok())
    util::log::warn(kReloadTarget, fmt::format("Ctrl+C is not held off during the restart: {}",
                                               latch.error().full()));
  const platform::SignalLatch* held = latch.ok() ? latch->get() : nullptr;
  std::optional<platform::FileLock> turn =
      co_await take_restart_turn(paths, timing.turn_limit, waited);
  ReloadOutcome outcome =
      co_await reload_in_turn(paths, backend, verbose, timing, announce_install, held, restarted);
  if (latch.ok()) co_await (*latch)->release();
  if (outcome.ok || outcome.interrupted || !waited || !restarted) co_return outcome;
  // The other command's restart may have ended in the same daemon that this
  // one's waits missed: one more look before a failure is reported.
  // It counts only if it started after this command asked for the restart:
  // then it runs this command's change.
  std::optional<ipc::StatusSnapshot> now = co_await ask_status(paths, timing.pause);
  const auto since = std::chrono::duration_cast<Ms>(async::now() - asked);
  if (!now || !now->daemon.connected ||
      static_cast<long>(now->daemon.uptime_secs) > whole_seconds(since))
    co_return outcome;
  std::string state = co_await state_word(backend);
  co_return connected_outcome(*now, std::move(state));
}

namespace {

awaitable<ReloadOutcome> reload_in_turn(const config::Paths& paths, ServiceBackend& backend,
                                        bool verbose, ReloadTiming timing, bool announce_install,
                                        const platform::SignalLatch* latch, bool& restarted) {
  if (latch && latch->caught())
    co_return co_await interrupted_outcome(
        backend, "interrupted before the restart; the daemon was not restarted");
  // 1. Unit check: whatever goes wrong asking, install again.
  auto present = co_await backend.installed();
  if (!present.ok() || !*present) {
    Status installed = co_await backend.install();
    if (installed.ok()) {
      if (announce_install) {
        std::fputs(install_line(backend).c_str(), stdout);
        std::fflush(stdout);
      }
      progress(verbose, "rewrote missing service unit");
    } else {
      util::log::warn(kReloadTarget, fmt::format("pre-restart service unit check failed: {}",
                                                 installed.error().full()));
    }
  }

  Waiter waiter{paths, timing, backend, verbose};
  waiter.latch = latch;
  // A daemon that holds the folders' instance lock ran before the restart
  // however long it takes to answer: a busy one that missed the short probe
  // would otherwise pass for the new daemon if it went on answering.
  waiter.older_pid = ipc::locked_daemon_pid(config::ipc_socket_path(paths));
  waiter.older_daemon_seen = waiter.older_pid.has_value();
  if (!waiter.older_daemon_seen) {
    waiter.older_daemon_seen = (co_await ask_status(paths, timing.pause)).has_value();
  }
  waiter.restart_began = async::now();

  // 2. Restart: stop, then start.
  progress(verbose, "starting runner service");
  // The latch above holds Ctrl+C off until the restart is done.
  Status restart = co_await backend.restart();
  restarted = restart.ok();
  if (!restart.ok()) {
    std::string state = co_await state_word(backend);
    std::string note = co_await stopped_note(backend);
    co_return ReloadOutcome{
        "failed to start runner service", state,
        fmt::format("service manager rejected start/restart: {}\ncurrent state: {}{}",
                    restart.error().full(), state, note.empty() ? "" : "\n" + note),
        false, latch && latch->caught()};
  }
  constexpr std::string_view kStillStarting =
      "the daemon was restarted and is still starting; `korvel status` shows when it is up";
  if (latch && latch->caught()) co_return co_await interrupted_outcome(backend, kStillStarting);

  // 3. The daemon's first answer.
  progress(verbose,
           fmt::format("waiting up to {}s for daemon IPC", whole_seconds(timing.ipc_limit)));
  auto snapshot = co_await waiter.wait("daemon IPC", timing.ipc_limit, false);
  if (waiter.interrupted) co_return co_await interrupted_outcome(backend, kStillStarting);
  if (!snapshot) {
    std::string state = co_await state_word(backend);
    std::string block = co_await status_block(backend);
    std::string summary = "runner failed to come up";
    std::string what = fmt::format("Daemon did not answer IPC within {}s after restart.",
                                   whole_seconds(timing.ipc_limit));
    const std::filesystem::path endpoint = config::ipc_socket_path(paths);
    const std::optional<long> holder = ipc::locked_daemon_pid(endpoint);
    if (waiter.daemon_exited) {
      // A daemon started by hand keeps the folders, and the service's own
      // exits at once: name the one in the way.
      what = exit_text(waiter, "without answering IPC");
      if (holder) summary += ": " + ipc::folders_taken_text(holder, endpoint);
    } else if (holder) {
      // A daemon that is not the service's holds the folders, answers, and
      // ran before the restart (one started by hand, which the service's
      // stop does not end): the service's own cannot serve them. A service
      // that does not tell its daemon's pid (the task scheduler) leaves the
      // age of the answer as the fact.
      bool theirs = true;
      if (backend.knows_daemon_pid()) {
        const std::optional<long> ours = co_await backend.daemon_pid();
        theirs = ours != holder;
      }
      std::optional<ipc::StatusSnapshot> older;
      if (theirs) older = co_await ask_status(paths, Ms(1000));
      if (older && !waiter.is_new(*older)) {
        summary += ": " + ipc::folders_taken_text(holder, endpoint);
        what += " " + ipc::folders_taken_text(holder, endpoint) + ".";
      }
    }
    co_return ReloadOutcome{summary, state,
                            fmt::format("{}\nService state: {}\n\n{}", what, state, block), false};
  }

  // 4. The cloud connection, unless the first answer already had it.
  if (!snapshot->daemon.connected) {
    progress(verbose, fmt::format("waiting up to {}s for cloud connection",
                                  whole_seconds(timing.cloud_limit)));
    snapshot = co_await waiter.wait("cloud connection", timing.cloud_limit, true);
    if (waiter.interrupted)
      co_return co_await interrupted_outcome(
          backend,
          "the daemon was restarted and answers, but has not reached the cloud yet; `korvel "
          "status` shows when it has");
    if (!snapshot && waiter.daemon_exited) {
      // Gone: the cloud is not what kept it.
      std::string state = co_await state_word(backend);
      std::string what = exit_text(waiter, "before it reached the cloud");
      co_return ReloadOutcome{"daemon stopped before it reached the cloud", state,
                              fmt::format("{}\nService state: {}", what, state), false};
    }
    if (!snapshot) {
      std::string state = co_await state_word(backend);
      co_return ReloadOutcome{
          "daemon up but not connected to cloud", state,
          fmt::format("Runner started but did not reach the cloud within {}s.\nCommon causes: "
                      "wrong cloud_url, invalid runner credentials (re-register the runner with "
                      "`korvel runner add`), or a network reachability problem.\nService state: {}",
                      whole_seconds(timing.cloud_limit), state),
          false};
    }
  }

  std::string state = co_await state_word(backend);
  co_return connected_outcome(*snapshot, std::move(state));
}

}  // namespace

}  // namespace korvel::service
