#include "agents/core/shutdown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "agents/core/core_test_support.h"
#include "testing/fake_agents/fake_stream_json_support.h"
#include "testing/support/kill_words.h"
#include "testing/support/windows_skip.h"
#include "util/log.h"

namespace korvel::agent {
namespace {
namespace shutdown_t {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

constexpr ShutdownProfile kClaude{"claude", "korvel::claude_code::bridge", true, true};
constexpr ShutdownProfile kCodex{"codex", "korvel::codex::bridge", true, true};
constexpr ShutdownProfile kGrok{"grok", "korvel::grok::bridge", true, false};
constexpr ShutdownProfile kMuse{"muse exec", "korvel::muse_code::bridge", false, false};

// Handles whose "wait task" is the test: it sees the kill requests and
// publishes (or not) the exit itself.
struct FakeAgent {
  ProcessHandles handles;
  KillReceiver kills;
  ExitSender exit;
};
FakeAgent fake_agent() {
  auto [ktx, krx] = new_kill_channel();
  auto [etx, erx] = new_exit_cell();
  FakeAgent f;
  f.handles.pid = 42;
  f.handles.kill_requests = std::move(ktx);
  f.handles.exit = std::move(erx);
  f.handles.stderr_tail = new_shared_stderr_tail();
  f.kills = std::move(krx);
  f.exit = std::move(etx);
  return f;
}

std::vector<KillRequest> taken(KillReceiver& rx) {
  std::vector<KillRequest> out;
  while (auto r = rx.try_recv().value) out.push_back(*r);
  return out;
}

std::vector<std::string> lines_at(const util::log::CaptureSink& logs, util::log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    if (r.level == level && r.target.starts_with("korvel::") && r.target.ends_with("::bridge")) {
      out.push_back(r.message);
    }
  }
  return out;
}

asio::awaitable<Result<AgentProcess<std::string>>> start(AgentLaunch launch) {
  auto ex = co_await asio::this_coro::executor;
  co_return launch_agent_process<std::string>(launch, test::read_lines, ex);
}

class ShutdownTest : public ::testing::Test {
 protected:
  async::Runtime rt{4};
  async::ManualClock clock;
  async::ScopedClock use_clock{clock};
  util::log::CaptureSink logs;
};

// The clock never moves: only the agent's own exit can end the wait.
TEST_F(ShutdownTest, AnAgentThatEndsWithItsInputExitsGracefully) {
  testing::FakeStreamJson fake(FAKE_STREAM_JSON, "claude");
  fake.script("emit up\nread_to_eof\n");
  AgentLaunch launch;
  launch.program = fake.program();
  launch.workspace = fake.dir();
  launch.profile = &claude_code_supervision();
  auto snap = test::run(rt, [launch]() -> asio::awaitable<std::optional<ExitSnapshot>> {
    auto p = co_await start(launch);
    EXPECT_TRUE(p.ok());
    if (!p.ok()) co_return std::nullopt;
    EXPECT_EQ(co_await p->frames.recv(), std::optional<std::string>("up"));
    ExitReceiver exit = p->handles.exit;
    co_await shutdown_agent_process(p->handles, 5s, kClaude);
    EXPECT_FALSE(p->handles.stdin_pipe.has_value());
    co_return exit.borrow();
  }());
  ASSERT_TRUE(snap.has_value());
  EXPECT_THAT(lines_at(logs, util::log::Level::kDebug), ElementsAre("claude exited gracefully"));
  EXPECT_TRUE(lines_at(logs, util::log::Level::kWarn).empty());
  for (const auto& r : logs.records()) {
    if (r.message == "claude exited gracefully") {
      EXPECT_EQ(r.field("snap"), describe_exit_snapshot(*snap));
    }
  }
}

// Ignores SIGTERM (so do its children) and the end of its input: only the
// Kill after the grace period ends it, and the whole group with it.
TEST_F(ShutdownTest, AnAgentThatKeepsRunningIsKilledAfterTheGracePeriod) {
  KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kSignals);
  clock.set_auto_advance(true);
  const auto begin = clock.now();
  auto snap = test::run(rt, []() -> asio::awaitable<std::optional<ExitSnapshot>> {
    auto p = co_await start(
        test::sh_launch("trap '' TERM; echo up; while :; do sleep 1; done", codex_supervision()));
    EXPECT_TRUE(p.ok());
    if (!p.ok()) co_return std::nullopt;
    EXPECT_EQ(co_await p->frames.recv(), std::optional<std::string>("up"));
    ExitReceiver exit = p->handles.exit;
    co_await shutdown_agent_process(p->handles, 5s, kCodex);
    // The clock jumps: the bounded wait after the Kill may end before the
    // exit is seen, so wait for the exit here.
    std::function<bool(const std::optional<ExitSnapshot>&)> present =
        [](const std::optional<ExitSnapshot>& v) { return v.has_value(); };
    auto seen = co_await exit.wait_for(std::move(present));
    co_return seen ? *seen : std::nullopt;
  }());
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->signal, SIGKILL);
  EXPECT_GE(clock.now() - begin, 5s);
  auto warnings = lines_at(logs, util::log::Level::kWarn);
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.front(), "codex did not exit within grace; " + testing::kKillSending);
  EXPECT_TRUE(lines_at(logs, util::log::Level::kDebug).empty());
}

// A process whose exit is never recorded (the kernel cannot reap it, say):
// every kind gives up after a bounded wait past the Kill, and says so.
TEST_F(ShutdownTest, TheWaitAfterKillIsBoundedForEveryKind) {
  clock.set_auto_advance(true);
  struct Case {
    const ShutdownProfile* profile;
    async::Duration waited;  // grace, then the wait after the Kill
  } cases[] = {{&kGrok, 2s},
               {&kMuse, 2s},
               {&kCodex, 1s + kLongWaitAfterKill},
               {&kClaude, 1s + kLongWaitAfterKill}};
  for (const auto& c : cases) {
    logs.clear();
    const auto begin = clock.now();
    auto fake = fake_agent();
    test::run(rt, [&]() -> asio::awaitable<void> {
      co_await shutdown_agent_process(fake.handles, 1s, *c.profile);
    }());
    const std::string name(c.profile->program_name);
    EXPECT_EQ(clock.now() - begin, c.waited) << name;
    EXPECT_THAT(taken(fake.kills), ElementsAre(KillRequest::Terminate, KillRequest::Kill));
    EXPECT_THAT(lines_at(logs, util::log::Level::kWarn),
                ElementsAre(name + " did not exit within grace; " + testing::kKillSending,
                            name + " did not exit " + testing::kAfterKill + "; giving up waiting"));
  }
}

TEST_F(ShutdownTest, AGoneWaitTaskWarnsAndReturnsAtOnce) {
  auto fake = fake_agent();
  fake.kills = KillReceiver{};
  fake.exit = ExitSender{};
  const auto begin = clock.now();
  test::run(rt, [&]() -> asio::awaitable<void> {
    co_await shutdown_agent_process(fake.handles, 5s, kClaude);
  }());
  EXPECT_EQ(clock.now(), begin);
  EXPECT_THAT(lines_at(logs, util::log::Level::kWarn),
              ElementsAre("claude did not exit within grace; " + testing::kKillSending));
}

// An exit already recorded needs no grace period: the process has ended.
TEST_F(ShutdownTest, AnExitAlreadyRecordedCountsAsGraceful) {
  auto fake = fake_agent();
  EXPECT_TRUE(fake.exit.send(ExitSnapshot{0, std::nullopt, util::Timestamp::from_unix(1)}));
  fake.handles.exit.mark_seen();
  fake.exit = ExitSender{};
  test::run(rt, [&]() -> asio::awaitable<void> {
    co_await shutdown_agent_process(fake.handles, 5s, kGrok);
  }());
  EXPECT_THAT(lines_at(logs, util::log::Level::kDebug), ElementsAre("grok exited gracefully"));
  EXPECT_TRUE(lines_at(logs, util::log::Level::kWarn).empty());
}

TEST_F(ShutdownTest, TurnProcessFinished) {
  EXPECT_TRUE(turn_process_finished(std::nullopt));
  auto fake = fake_agent();
  std::optional<ProcessHandles> turn = std::move(fake.handles);
  EXPECT_FALSE(turn_process_finished(turn));
  EXPECT_TRUE(fake.exit.send(ExitSnapshot{1, std::nullopt, util::Timestamp::from_unix(1)}));
  EXPECT_TRUE(turn_process_finished(turn));
}

TEST_F(ShutdownTest, InterruptSendsKillOrReportsTheGoneWaitTask) {
  auto fake = fake_agent();
  auto sent = test::run(rt, interrupt_agent_process(fake.handles, grok_supervision()));
  EXPECT_TRUE(sent.ok());
  EXPECT_THAT(taken(fake.kills), ElementsAre(KillRequest::Kill));
  fake.kills = KillReceiver{};
  auto failed = test::run(rt, interrupt_agent_process(fake.handles, grok_supervision()));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "failed to send kill request to grok wait task");
  EXPECT_TRUE(lines_at(logs, util::log::Level::kWarn).empty());
}

}  // namespace shutdown_t
}  // namespace
}  // namespace korvel::agent
