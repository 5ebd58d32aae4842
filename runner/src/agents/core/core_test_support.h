// Helpers for the agents' tests, this folder's and the adapters' (not part of
// the library).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "agents/core/agent_event.h"
#include "agents/core/agent_process.h"
#include "util/async/clock.h"
#include "util/async/runtime.h"
#include "util/async/timeout.h"

#ifdef _WIN32
// Windows has no SIGKILL. The tests that check for it are skipped there
// (windows_skip.h) and still compile.
inline constexpr int SIGKILL = 9;
#endif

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

// How an agent the wait task terminated shows in its exit: by the signal on
// Linux; on Windows, which has none, by the exit code 1 it is terminated with.
inline void expect_terminated(const ExitSnapshot& snap, [[maybe_unused]] int signal) {
#ifdef _WIN32
  EXPECT_EQ(snap.status_code, 1);
  EXPECT_EQ(snap.signal, std::nullopt);
#else
  EXPECT_EQ(snap.status_code, std::nullopt);
  EXPECT_EQ(snap.signal, signal);
#endif
}

// How an agent that crashed (the fakes' `crash`) shows in its exit: SIGSEGV
// on Linux; on Windows the access violation's code 0xC0000005, kept bit for
// bit as a signed number, so negative.
inline void expect_crashed(const ExitSnapshot& snap) {
#ifdef _WIN32
  EXPECT_EQ(snap.status_code, static_cast<std::int32_t>(0xC0000005u));
  EXPECT_EQ(snap.signal, std::nullopt);
#else
  EXPECT_EQ(snap.status_code, std::nullopt);
  EXPECT_EQ(snap.signal, SIGSEGV);
#endif
}

// Waits for the exit snapshot (nothing when the cell closed without one).
inline boost::asio::awaitable<std::optional<ExitSnapshot>> exit_of(ExitReceiver& exit) {
  std::function<bool(const std::optional<ExitSnapshot>&)> present =
      [](const std::optional<ExitSnapshot>& v) { return v.has_value(); };
  auto v = co_await exit.wait_for(std::move(present));
  if (!v) co_return std::nullopt;
  co_return *v;
}

// The events by name: a raw event's method, "<completed>", "<failed>".
inline std::vector<std::string> event_names(const std::vector<AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (const auto* r = std::get_if<RawEvent>(&e)) {
      out.push_back(r->method);
    } else if (std::holds_alternative<Completed>(e)) {
      out.push_back("<completed>");
    } else if (std::holds_alternative<Failed>(e)) {
      out.push_back("<failed>");
    }
  }
  return out;
}

// Every event the calls of `next` (a kind's next-batch call) give, batch
// after batch, until one gives nothing: the output has ended.
template <typename Next>
boost::asio::awaitable<std::vector<AgentEvent>> collect_events(Next next) {
  std::vector<AgentEvent> out;
  while (auto batch = co_await next()) {
    for (auto& e : *batch) out.push_back(std::move(e));
  }
  co_return out;
}

// The events of one turn, and whether the output ended before the turn did.
struct TurnOutcome {
  std::vector<AgentEvent> events;
  bool stream_ended = false;
};

// The batches of `next` until `finished()` holds after one, or the output
// ends (stream_ended).
template <typename Next, typename Finished>
boost::asio::awaitable<TurnOutcome> turn_outcome(Next next, Finished finished) {
  TurnOutcome out;
  for (;;) {
    auto batch = co_await next();
    if (!batch) {
      out.stream_ended = true;
      co_return out;
    }
    for (auto& e : *batch) out.events.push_back(std::move(e));
    if (finished()) co_return out;
  }
}

// Calls `control` (a kind's interrupt) until it is refused, as it is once the
// process's wait task has ended; the last result (success when it never was
// refused within about ten seconds).
template <typename Control>
boost::asio::awaitable<Status> control_until_refused(Control control) {
  for (int i = 0; i < 2000; ++i) {
    Status s = co_await control();
    if (!s.ok()) co_return s;
    co_await async::sleep_for(std::chrono::milliseconds(5), async::RealClock::instance());
  }
  co_return ok_status();
}

}  // namespace korvel::agent::test
