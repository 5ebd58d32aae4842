#include "agents/core/shutdown.h"

#include <functional>
#include <string>

#include "platform/stop_request.h"
#include "util/async/timeout.h"
#include "util/log.h"

namespace korvel::agent {
namespace {

namespace asio = boost::asio;

// The recorded exit, or nothing when the exit cell closed without one. A
// snapshot that is already there counts at once: the process has ended.
asio::awaitable<std::optional<ExitSnapshot>> recorded_exit(ExitReceiver& exit) {
  std::function<bool(const std::optional<ExitSnapshot>&)> present =
      [](const std::optional<ExitSnapshot>& v) { return v.has_value(); };
  auto value = co_await exit.wait_for(std::move(present));
  if (!value) co_return std::nullopt;
  co_return std::move(*value);
}

}  // namespace

asio::awaitable<std::optional<ExitSnapshot>> recorded_exit_within(ExitReceiver& exit,
                                                                  async::Duration limit) {
  auto waiting = recorded_exit(exit);
  auto within = co_await async::with_timeout(std::move(waiting), limit);
  if (!within) co_return std::nullopt;
  co_return std::move(*within);
}

asio::awaitable<void> shutdown_agent_process(ProcessHandles& handles,
                                             std::chrono::steady_clock::duration grace,
                                             const ShutdownProfile& profile) {
  const std::string name(profile.program_name);
  if (profile.close_stdin && handles.stdin_pipe) {
    handles.stdin_pipe->close();
    handles.stdin_pipe.reset();
  }
  // A wait task that is gone makes the send fail; the exit wait below then
  // ends at once.
  (void)co_await handles.kill_requests.send(KillRequest::Terminate);
  auto graceful = co_await recorded_exit_within(handles.exit, grace);
  if (graceful) {
    util::log::debug(profile.log_target, name + " exited gracefully",
                     {{"snap", describe_exit_snapshot(*graceful)}});
    co_return;
  }
  util::log::warn(profile.log_target,
                  name + " did not exit within grace; " + std::string(platform::kKillSending));
  (void)co_await handles.kill_requests.send(KillRequest::Kill);
  const async::Duration limit = profile.long_wait_after_kill ? kLongWaitAfterKill : grace;
  // A closed cell (the wait task is gone) is no news; only a time-out is.
  // Named first: g++ 12 misorders an await inside `&&`.
  auto after_kill = co_await recorded_exit_within(handles.exit, limit);
  if (!after_kill && !handles.exit.is_closed()) {
    util::log::warn(
        profile.log_target,
        name + " did not exit " + std::string(platform::kAfterKill) + "; giving up waiting");
  }
}

bool turn_process_finished(const std::optional<ProcessHandles>& turn) {
  return !turn || turn->exit.borrow().has_value();
}

asio::awaitable<Status> interrupt_agent_process(const ProcessHandles& handles,
                                                const SupervisionProfile& profile) {
  co_return co_await send_kill_request(handles.kill_requests, KillRequest::Kill, profile);
}

}  // namespace korvel::agent
