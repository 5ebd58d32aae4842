#include "desktop/src/managed_runner/managed_daemon.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <fstream>
#include <utility>
#include <variant>

#include "desktop/src/managed_runner/desktop_lock.h"
#include "ipc/daemon_probe.h"
#include "ipc/endpoint.h"
#include "oss/korvel-ipc/client.h"
#include "oss/korvel-ipc/reply_text.h"
#include "platform/append_file.h"
#include "platform/daemon_process.h"
#include "platform/process/capture.h"
#include "platform/process/program_lookup.h"
#include "util/text.h"

namespace korvel::managed_runner {

namespace {

constexpr auto kStopGrace = std::chrono::seconds(5);

std::string trimmed(const std::string& text) { return std::string(util::trim(text)); }

// One readiness attempt on a fresh connection; the answering daemon's
// process id on success.
boost::asio::awaitable<Result<pid_t>> poll_status_once(const std::filesystem::path& endpoint,
                                                       std::chrono::milliseconds limit) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto conn = co_await desktop_ipc::ipc_connect(executor, endpoint);
  if (!conn.ok()) co_return Err(Error("connecting to managed daemon: " + conn.error().message()));
  const pid_t pid = conn->stream().peer().pid;
  auto reply = co_await desktop_ipc::ipc_call(*conn, ipc::Request(ipc::request::StatusGet{}),
                                              async::Duration(limit));
  if (!reply.ok()) co_return Err(Error("StatusGet failed: " + reply.error().full()));
  if (std::holds_alternative<ipc::response::Status>(*reply)) co_return pid;
  if (const auto* e = std::get_if<ipc::response::Error>(&*reply)) {
    co_return Err(Error::format("daemon error {}: {}", e->error.code, e->error.message));
  }
  co_return Err(
      Error("unexpected response to StatusGet: " + desktop_ipc::reply_debug_text(*reply)));
}

// The last non-blank line of the daemon's log, where a daemon that gave up
// says why.
std::string last_log_line(const std::filesystem::path& log) {
  std::ifstream in(log, std::ios::binary);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!util::trim(line).empty()) last = line;
  }
  return trimmed(last);
}

// Whether `pid` is the daemon that serves `endpoint`'s folders: the daemon's
// instance lock is held and its record names `pid`. A process id alone is
// never trusted: it may have been reused by anything since.
bool is_endpoint_daemon(const std::filesystem::path& endpoint, pid_t pid) {
  // Read from /proc, never by trying the lock: a try that wins holds the lock
  // for a moment, and a daemon starting then would find it taken and exit.
  return pid > 0 && ipc::locked_daemon_pid(endpoint) == static_cast<long>(pid);
}

bool recorded_runs(DaemonState::Recorded& r) {
  if (r.child) {
    auto exited = r.child->try_wait();
    return exited.ok() && !exited->has_value();
  }
  return is_endpoint_daemon(r.endpoint, r.adopted);
}

// Ends an adopted daemon as stop_child ends our own: SIGTERM to its group,
// SIGKILL after the grace, each wait bounded. Before each signal the pid must
// still be the folders' daemon; once it is not, it has ended (or was never
// ours to end) and nothing more is sent.
boost::asio::awaitable<void> stop_adopted(pid_t pid, const std::filesystem::path& endpoint) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto gone_within =
      [&](std::chrono::steady_clock::duration limit) -> boost::asio::awaitable<bool> {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end;) {
      if (!is_endpoint_daemon(endpoint, pid)) co_return true;
      boost::asio::steady_timer pause(executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    co_return !is_endpoint_daemon(endpoint, pid);
  };
  if (!is_endpoint_daemon(endpoint, pid)) co_return;
  (void)platform::stop_process_group(pid, platform::StopRequest::Terminate);
  bool gone = co_await gone_within(kStopGrace);
  if (gone) co_return;
  (void)platform::stop_process_group(pid, platform::StopRequest::Kill);
  (void)co_await gone_within(kStopGrace);
}

}  // namespace

platform::Command managed_command(const ManagedPaths& paths, std::vector<std::string> args) {
  platform::Command command(paths.runner.string());
  command.args(args)
      .env("KORVEL_CONFIG_DIR", paths.config_dir.string())
      .env("KORVEL_DATA_DIR", paths.data_dir.string())
      .set_stdin(platform::Stdio::null());
  return command;
}

boost::asio::awaitable<Result<std::string>> wait_managed_verb(
    platform::Command command, std::string_view verb, std::string_view spawn_context,
    std::chrono::steady_clock::duration limit) {
  // A program that cannot be run is the spawn's failure, not the wait's.
  if (auto found = platform::find_program(command.program(), std::nullopt); !found.ok()) {
    co_return Err(Error::format("{}: {}", spawn_context, found.error().full()));
  }
  platform::CaptureOptions options{.time_limit = limit};
  auto captured = co_await platform::run_and_capture(std::move(command), options);
  if (!captured.ok()) {
    co_return Err(Error::format("waiting for korvel {}: {}", verb, captured.error().full()));
  }
  if (captured->timed_out) {
    co_return Err(Error::format("waiting for korvel {}: no exit within the time limit", verb));
  }
  if (!captured->status.success()) {
    co_return Err(Error::format("korvel {} failed: {}", verb, trimmed(captured->stderr_text)));
  }
  co_return trimmed(captured->stdout_text);
}

boost::asio::awaitable<std::vector<std::string>> DaemonState::slugs() {
  auto guard = co_await children_.lock();
  std::vector<std::string> out;
  for (const auto& [slug, recorded] : *guard) out.push_back(slug);
  co_return out;
}

boost::asio::awaitable<Status> managed_start_daemon(DaemonState& state, const AppFolders& folders,
                                                    std::string_view slug,
                                                    ReadinessOptions options) {
  auto resolved = resolve_workspace_paths(folders, slug);
  if (!resolved.ok()) co_return Err(resolved.error());
  const ManagedPaths paths = std::move(*resolved);
  // The workspace's daemons are the business of the desktop that holds the
  // folders: a second copy of the program changes, adopts and ends nothing.
  if (std::optional<long> owner = other_live_desktop(folders)) {
    co_return Err(Error(*owner > 0 ? fmt::format("another Korvel desktop (pid {}) manages the "
                                                 "workspace daemons of {}",
                                                 *owner, folders.app_data_dir.native())
                                   : fmt::format("another Korvel desktop manages the workspace "
                                                 "daemons of {}",
                                                 folders.app_data_dir.native())));
  }
  if (Status made = create_managed_dirs(paths); !made.ok()) co_return made;
  auto executor = co_await boost::asio::this_coro::executor;
  {
    auto guard = co_await state.children_.lock();
    auto& children = *guard;
    if (auto it = children.find(std::string(slug)); it != children.end()) {
      if (recorded_runs(it->second)) co_return ok_status();
      // Gone (or unreadable): forget it without ending anything.
      children.erase(it);
    }

    platform::Command rebind = managed_command(
        paths, {"__managed", "rebind", "--engine", paths.engine.string(), "--codex-home",
                paths.codex_home.string(), "--path-prepend", paths.bin_dir.string(),
                "--model-token-file", paths.model_token_file.string()});
    auto rebound =
        co_await wait_managed_verb(std::move(rebind), "rebind", "spawning managed path refresh");
    if (!rebound.ok()) co_return Err(rebound.error());

    // A daemon that already serves this workspace is an orphan: no other
    // desktop holds these folders (checked above), so the one that started it
    // is gone. It is adopted, as a second daemon would evict its sessions and
    // be evicted; but only when it is the folders' daemon by its instance lock
    // and record, since whatever answers is known by its pid alone.
    const auto endpoint = daemon_endpoint(paths);
    auto running = co_await poll_status_once(endpoint, options.call_limit);
    if (running.ok() && *running > 0) {
      if (!is_endpoint_daemon(endpoint, *running)) {
        co_return Err(Error::format(
            "pid {} answers on the workspace's endpoint but does not hold its daemon lock",
            *running));
      }
      children.emplace(std::string(slug), DaemonState::Recorded{.child = {},
                                                                .adopted = *running,
                                                                .endpoint = endpoint});
      co_return ok_status();
    }

    const auto log = paths.data_dir / "desktop-daemon.log";
    if (auto opened = platform::AppendFile::open(log); !opened.ok()) {
      co_return Err(Error("opening daemon log: " + opened.error().full()));
    }
    platform::Command run = managed_command(paths, {"__run"});
    // SIGTERM when the desktop dies: the daemon ends as it would on sign-out.
    run.set_stdout(platform::Stdio::null())
        .set_stderr(platform::Stdio::append_to(log))
        .kill_on_drop(false)
        .stop_on_parent_death(platform::StopRequest::Terminate);
    auto child = platform::spawn(run, executor);
    if (!child.ok()) co_return Err(Error("spawning korvel __run: " + child.error().full()));
    children.emplace(std::string(slug), DaemonState::Recorded{.child = std::move(*child)});
  }

  const auto endpoint = daemon_endpoint(paths);
  const auto log = paths.data_dir / "desktop-daemon.log";
  Status last = Err(Error("the managed daemon was not polled"));
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    auto answered = co_await poll_status_once(endpoint, options.call_limit);
    if (answered.ok()) co_return ok_status();
    last = Err(answered.error());
    // A daemon that has already ended will never answer: say so at once.
    std::optional<platform::ExitStatus> exited;
    {
      auto guard = co_await state.children_.lock();
      auto it = guard->find(std::string(slug));
      if (it == guard->end()) co_return last;  // stopped meanwhile
      if (it->second.child) {
        auto status = it->second.child->try_wait();
        if (status.ok() && status->has_value()) exited = **status;
      }
    }
    if (exited) {
      const std::string line = last_log_line(log);
      co_return Err(Error::format("korvel __run exited ({}){}", exited->describe(),
                                  line.empty() ? std::string() : ": " + line));
    }
    boost::asio::steady_timer pause(executor, options.pause);
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  co_return last;
}

boost::asio::awaitable<void> stop_managed_daemons(DaemonState& state) {
  auto guard = co_await state.children_.lock();
  auto children = std::exchange(*guard, {});
  // std::map iterates in byte order of the slug.
  for (auto& [slug, recorded] : children) {
    if (recorded.child) {
      (void)co_await platform::stop_child(*recorded.child, kStopGrace);
    } else if (recorded.adopted > 0) {
      co_await stop_adopted(recorded.adopted, recorded.endpoint);
    }
  }
}

}  // namespace korvel::managed_runner
