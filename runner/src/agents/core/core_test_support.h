// Helpers for this folder's tests (not part of the library).
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

#include "agents/core/agent_process.h"
#include "util/async/runtime.h"
#include "util/async/timeout.h"

namespace korvel::agent::test {

// Runs a test body on the runtime. A body that hangs fails the test instead of
// stalling the suite (a bound on a fault, not a timing assertion).
template <typename T>
T run(async::Runtime& rt, boost::asio::awaitable<T> body) {
  auto r = rt.block_on(
      async::with_timeout(std::move(body), std::chrono::seconds(60), async::RealClock::instance()));
  if (!r) throw std::runtime_error("test body did not finish");
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A standard-output reader whose frames are the lines themselves.
inline boost::asio::awaitable<void> read_lines(platform::PipeReader out,
                                               async::Sender<std::string> frames) {
  std::string line;
  for (;;) {
    auto r = co_await out.read_line(line, 1 << 16);
    if (!r.ok() || *r == platform::LineRead::kEnd) co_return;
    if (!co_await frames.send(line)) co_return;
  }
}

// An agent launch of `sh -c script`.
inline AgentLaunch sh_launch(const std::string& script,
                             const SupervisionProfile& profile = claude_code_supervision()) {
  AgentLaunch launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", script};
  launch.workspace = "/";
  launch.profile = &profile;
  return launch;
}

// Waits for the exit snapshot (nothing when the cell closed without one).
inline boost::asio::awaitable<std::optional<ExitSnapshot>> exit_of(ExitReceiver& exit) {
  std::function<bool(const std::optional<ExitSnapshot>&)> present =
      [](const std::optional<ExitSnapshot>& v) { return v.has_value(); };
  auto v = co_await exit.wait_for(std::move(present));
  if (!v) co_return std::nullopt;
  co_return *v;
}

}  // namespace korvel::agent::test
