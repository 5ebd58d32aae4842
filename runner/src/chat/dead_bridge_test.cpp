// A chat session's bridge as the next turn finds it: one whose agent has died,
// or whose last turn was interrupted, is stopped and dropped, with everything
// its agent started, so that the turn spawns a fresh one and announces it; a
// live one is kept.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/types.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "agents/agent_bridge.h"
#include "agents/core/core_test_support.h"
#include "chat/chat_session.h"
#include "chat/chat_slots.h"
#include "chat/chat_steps.h"
#include "config/runner_config.h"
#include "testing/fake_agents/fake_stream_json_support.h"
#include "testing/support/program_start.h"
#include "testing/support/temp_dir.h"
#include "util/async/runtime.h"
#include "util/async/timeout.h"

namespace korvel::chat {
namespace {
namespace dead_bridge_t {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

template <typename T>
T run_bounded(async::Runtime& rt, async::awaitable<T> body) {
  auto r = rt.block_on(async::with_timeout(std::move(body), 60s, async::RealClock::instance()));
  if (!r) throw std::runtime_error("test body did not finish");
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

#ifndef _WIN32
// The processes of group `pgid` that still run; one that has exited and
// waits to be reaped (a zombie) runs no more.
int running_in_group(pid_t pgid) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;  // gone meanwhile
    // "pid (name) state ppid pgrp …"; the name may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++n;
  }
  return n;
}
#endif

// Waits (real time, bounded) until `cond` holds.
bool within_a_minute(const std::function<bool()>& cond) {
  for (int i = 0; i < 6000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

class DeadBridge : public ::testing::Test {
 protected:
  DeadBridge() {
    runner.agent.kind = config::AgentKind::ClaudeCode;
    runner.claude_code.binary = fake.program().string();
  }
  ~DeadBridge() override {
    // Nothing of a bridge a case kept outlives the runtime.
    run_bounded(rt, stop_bridge(slots, kDeadBridgeGrace));
  }

  // The session's bridge, its agent running `script`, announced to the cloud.
  void spawn(int invocation, const std::string& script) {
    fake.script(invocation, script);
    auto spawned = run_bounded(
        rt, agent::spawn_agent_process(std::nullopt, runner, workspace.path(), std::nullopt));
    if (!spawned.ok()) throw std::runtime_error(spawned.error().full());
    slots.bridge.emplace(std::move(spawned).value());
    slots.chat_started = true;
    if (!within_a_minute([&] { return !fake.records(invocation).empty(); }))
      throw std::runtime_error("the agent never started");
  }

  // How many of the processes of invocation `n`'s agent still run: on Linux
  // those of its process group; on Windows, which has none, the agent and the
  // child it recorded.
  int running(int n) const {
    const auto records = fake.records(n);
#ifdef _WIN32
    int count = 0;
    for (const auto& r : records) {
      for (const char* key : {"pid", "grandchild"}) {
        if (r.contains(key)) count += testing::process_runs(r.at(key).get<pid_t>());
      }
    }
    return count;
#else
    return running_in_group(records.front().at("pgid").get<pid_t>());
#endif
  }

  testing::FakeStreamJson fake{FAKE_STREAM_JSON, "claude"};
  testing::TempDir workspace;
  config::RunnerConfig runner;
  async::Runtime rt{2};
  ChatSlots slots{rt.get_executor()};
};

TEST_F(DeadBridge, IsDroppedWithAllItsAgentStartedWhenDeadOrInterrupted) {
  struct Case {
    const char* name;
    const char* script;  // of the agent
    bool died;           // the case waits for the agent's exit first
    bool interrupted;    // the last turn's interrupt
    bool dropped;
    bool output_ended = false;  // the last turn's agent output ended mid-turn
  };
  const Case cases[] = {
      {"alive", "grandchild 600000\nhang\n", false, false, false},
      {"exited", "exit 3\n", true, false, true},
      {"killed, its child left running", "grandchild 600000\nsignal 9\n", true, false, true},
      // The interrupt's kill may not have been seen yet: dropped all the same.
      {"interrupted, still running", "grandchild 600000\nhang\n", false, true, true},
      // An agent that closed its output and lives on is stopped, not kept.
      {"output ended, still running", "close_stdout\nhang\n", false, false, true, true},
  };
  int invocation = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spawn(++invocation, c.script);
    if (c.died) {
      agent::ExitReceiver exit = agent::agent_process_handles(*slots.bridge).exit;
      ASSERT_TRUE(run_bounded(rt, agent::test::exit_of(exit)));
    }
    slots.bridge_interrupted = c.interrupted;
    slots.bridge_output_ended = c.output_ended;

    run_bounded(rt, drop_dead_bridge(slots));
    EXPECT_EQ(slots.bridge.has_value(), !c.dropped);
    EXPECT_EQ(slots.chat_started, !c.dropped);  // a new bridge is announced anew
    EXPECT_FALSE(slots.bridge_interrupted);
    EXPECT_FALSE(slots.bridge_output_ended);
    if (c.dropped) {
      EXPECT_TRUE(within_a_minute([&] { return running(invocation) == 0; }));
    } else {
      EXPECT_GT(running(invocation), 0);
    }
    run_bounded(rt, stop_bridge(slots, kDeadBridgeGrace));
  }
}

TEST_F(DeadBridge, AnInterruptWithNoBridgeLeftIsForgotten) {
  slots.bridge_interrupted = true;
  run_bounded(rt, drop_dead_bridge(slots));
  EXPECT_FALSE(slots.bridge_interrupted);
  EXPECT_FALSE(slots.bridge);

  // The next bridge is not dropped for an interrupt its predecessor had.
  spawn(1, "hang\n");
  run_bounded(rt, drop_dead_bridge(slots));
  EXPECT_TRUE(slots.bridge);
  EXPECT_TRUE(slots.chat_started);
  EXPECT_GT(running(1), 0);
}

}  // namespace dead_bridge_t
}  // namespace
}  // namespace korvel::chat
