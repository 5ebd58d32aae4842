// The fixture the bridge tests of the ACP kinds (Grok, OpenClaw) share (not
// part of the library).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agents/core/core_test_support.h"
#include "testing/support/env.h"
#include "util/async/clock.h"
#include "util/async/runtime.h"
#include "util/uuid.h"

namespace korvel::agent::test {

// A runtime whose clock stands still unless a test moves it, the turns of one
// run, and the marker the fake agent finds in its environment (`marker`, a
// value of KORVEL_ACP_TEST_MARKER that tells the kinds' runs apart).
class AcpBridgeTest : public ::testing::Test {
 protected:
  static void set_marker(const char* marker) {
    korvel::testing::set_env("KORVEL_ACP_TEST_MARKER", marker);
  }

  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return test::run(rt, std::move(body));
  }

  AgentTurn turn(std::string prompt, std::optional<std::string> model = {}) const {
    return AgentTurn{std::move(prompt), std::move(model), run_id};
  }

  async::ManualClock clock;
  async::ScopedClock use_clock{clock};
  async::Runtime rt{3};
  util::Uuid run_id = *util::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
};

// The exit the cell records; a blank snapshot when it closed without one.
inline boost::asio::awaitable<ExitSnapshot> exit_snapshot(ExitReceiver& exit) {
  auto snap = co_await exit_of(exit);
  co_return snap.value_or(ExitSnapshot{});
}

}  // namespace korvel::agent::test
