#include "desktop/src/managed_runner/managed_daemon.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <variant>

#include "oss/korvel-ipc/client.h"
#include "oss/korvel-ipc/reply_text.h"
#include "platform/process/capture.h"
#include "util/text.h"

namespace korvel::managed_runner {

namespace {

constexpr auto kStopGrace = std::chrono::seconds(5);

std::string trimmed(const std::string& text) { return std::string(util::trim(text)); }

// One readiness attempt on a fresh connection.
boost::asio::awaitable<Status> poll_status_once(const std::filesystem::path& endpoint,
                                                std::chrono::milliseconds limit) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto conn = co_await desktop_ipc::ipc_connect(executor, endpoint);
  if (!conn.ok()) co_return Err(Error("connecting to managed daemon: " + conn.error().message()));
  auto reply = co_await desktop_ipc::ipc_call(*conn, ipc::Request(ipc::request::StatusGet{}),
                                              async::Duration(limit));
  if (!reply.ok()) co_return Err(Error("StatusGet failed: " + reply.error().full()));
  if (std::holds_alternative<ipc::response::Status>(*reply)) co_return ok_status();
  if (const auto* e = std::get_if<ipc::response::Error>(&*reply)) {
    co_return Err(Error::format("daemon error {}: {}", e->error.code, e->error.message));
  }
  co_return Err(
      Error("unexpected response to StatusGet: " + desktop_ipc::reply_debug_text(*reply)));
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
    platform::Command command, std::string_view verb, std::chrono::steady_clock::duration limit) {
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
  for (const auto& [slug, child] : *guard) out.push_back(slug);
  co_return out;
}

boost::asio::awaitable<Status> managed_start_daemon(DaemonState& state, const AppFolders& folders,
                                                    std::string_view slug,
                                                    ReadinessOptions options) {
  auto resolved = resolve_workspace_paths(folders, slug);
  if (!resolved.ok()) co_return Err(resolved.error());
  const ManagedPaths paths = std::move(*resolved);
  if (Status made = create_managed_dirs(paths); !made.ok()) co_return made;
  auto executor = co_await boost::asio::this_coro::executor;
  {
    auto guard = co_await state.children_.lock();
    auto& children = *guard;
    if (auto it = children.find(std::string(slug)); it != children.end()) {
      auto exited = it->second.try_wait();
      if (exited.ok() && !exited->has_value()) co_return ok_status();
      // Gone (or unreadable): forget it without ending anything.
      children.erase(it);
    }

    platform::Command rebind = managed_command(
        paths, {"__managed", "rebind", "--engine", paths.engine.string(), "--codex-home",
                paths.codex_home.string(), "--path-prepend", paths.bin_dir.string(),
                "--model-token-file", paths.model_token_file.string()});
    auto rebound = co_await wait_managed_verb(std::move(rebind), "rebind");
    if (!rebound.ok()) co_return Err(rebound.error());

    platform::Command run = managed_command(paths, {"__run"});
    run.set_stdout(platform::Stdio::null())
        .set_stderr(platform::Stdio::append_to(paths.data_dir / "desktop-daemon.log"))
        .kill_on_drop(false);
    auto child = platform::spawn(run, executor);
    if (!child.ok()) co_return Err(Error("spawning korvel __run: " + child.error().full()));
    children.emplace(std::string(slug), std::move(*child));
  }

  const auto endpoint = daemon_endpoint(paths);
  Status last = Err(Error("the managed daemon was not polled"));
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    last = co_await poll_status_once(endpoint, options.call_limit);
    if (last.ok()) co_return last;
    boost::asio::steady_timer pause(executor, options.pause);
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  co_return last;
}

boost::asio::awaitable<void> stop_managed_daemons(DaemonState& state) {
  auto guard = co_await state.children_.lock();
  auto children = std::exchange(*guard, {});
  // std::map iterates in byte order of the slug.
  for (auto& [slug, child] : children) {
    (void)co_await platform::stop_child(child, kStopGrace);
  }
}

}  // namespace korvel::managed_runner
