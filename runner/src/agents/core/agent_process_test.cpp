#include "agents/core/agent_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "agents/core/core_test_support.h"
#include "testing/support/temp_dir.h"
#include "testing/support/windows_skip.h"
#include "util/async/runtime.h"
#include "util/log.h"

namespace korvel::agent {
namespace {
namespace agent_process_t {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Starts `launch` with line frames on the calling task's executor.
asio::awaitable<Result<AgentProcess<std::string>>> start(AgentLaunch launch) {
  auto ex = co_await asio::this_coro::executor;
  co_return launch_agent_process<std::string>(launch, test::read_lines, ex);
}

asio::awaitable<std::vector<std::string>> drain(async::Receiver<std::string>& frames) {
  std::vector<std::string> out;
  while (auto f = co_await frames.recv()) out.push_back(*f);
  co_return out;
}

// Polls `cond` in real time; a bound on a fault, not a timing assertion.
asio::awaitable<bool> eventually(std::function<bool()> cond) {
  for (int i = 0; i < 10000; ++i) {
    if (cond()) co_return true;
    co_await async::sleep_for(2ms, async::RealClock::instance());
  }
  co_return cond();
}

std::vector<std::string> tail_lines(const SharedStderrTail& tail) {
  auto g = tail->try_lock();
  if (!g) return {};
  return {(*g)->lines.begin(), (*g)->lines.end()};
}

class AgentProcessTest : public ::testing::Test {
 protected:
  async::Runtime rt{4};
};

TEST_F(AgentProcessTest, DeliversFramesStderrTailAndExitCode) {
  KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kShell);
  util::log::CaptureSink logs;
  auto got = test::run(rt, []() -> asio::awaitable<Result<std::vector<std::string>>> {
    auto p = co_await start(test::sh_launch("echo one; echo two; echo oops >&2; exit 3"));
    if (!p.ok()) co_return Err(p.error());
    auto frames = co_await drain(p->frames);
    auto snap = co_await test::exit_of(p->handles.exit);
    EXPECT_TRUE(snap.has_value());
    if (snap) {
      EXPECT_EQ(snap->status_code, 3);
      EXPECT_EQ(snap->signal, std::nullopt);
    }
    EXPECT_TRUE(p->handles.pid.has_value());
    auto tail = p->handles.stderr_tail;
    EXPECT_TRUE(co_await eventually([&] { return !tail_lines(tail).empty(); }));
    EXPECT_THAT(tail_lines(tail), ElementsAre("oops"));
    co_return frames;
  }());
  ASSERT_TRUE(got.ok()) << got.error().full();
  EXPECT_THAT(*got, ElementsAre("one", "two"));
  bool logged = false;
  for (const auto& r : logs.records()) {
    if (r.target == "claude.stderr" && r.message == "oops") {
      logged = true;
      EXPECT_EQ(r.level, util::log::Level::kWarn);
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(AgentProcessTest, MissingProgramIsASpawnError) {
  KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kShell);
  auto launch = test::sh_launch("", claude_code_supervision());
  launch.program = "/nonexistent/dir/claude";
  auto r = test::run(rt, start(launch));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "spawning claude subprocess");
  EXPECT_THAT(r.error().full(), HasSubstr("/nonexistent/dir/claude"));
}

TEST_F(AgentProcessTest, StdinReachesTheAgentAndEnvGoesThroughTheLaunchEnv) {
  KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kShell);
  testing::TempDir dir;
  auto launch = test::sh_launch("read x; echo \"got $x in $(pwd) home=$KORVEL_CODEX_HOME\"");
  launch.workspace = dir.path();
  launch.env.codex_home = "/h";
  auto got = test::run(rt, [launch]() -> asio::awaitable<std::vector<std::string>> {
    auto p = co_await start(launch);
    EXPECT_TRUE(p.ok());
    if (!p.ok()) co_return std::vector<std::string>{};
    Status w = co_await p->handles.stdin_pipe->write_all("hello\n");
    EXPECT_TRUE(w.ok());
    co_return co_await drain(p->frames);
  }());
  EXPECT_THAT(got, ElementsAre("got hello in " + std::filesystem::canonical(dir.path()).string() +
                               " home=/h"));
}

// A grandchild that holds standard output must not keep the frame stream open
// after a kill: the whole group goes.
TEST_F(AgentProcessTest, KillRequestsEndTheWholeGroup) {
  KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kShell);
  struct Case {
    KillRequest request;
    int signal;
  } cases[] = {{KillRequest::Terminate, SIGTERM}, {KillRequest::Kill, SIGKILL}};
  for (const auto& c : cases) {
    auto snap = test::run(rt, [c]() -> asio::awaitable<std::optional<ExitSnapshot>> {
      auto p = co_await start(test::sh_launch("sleep 100 & echo started; wait"));
      EXPECT_TRUE(p.ok());
      if (!p.ok()) co_return std::nullopt;
      auto first = co_await p->frames.recv();
      EXPECT_EQ(first, std::optional<std::string>("started"));
      Status sent = co_await send_kill_request(p->handles.kill_requests, c.request,
                                               claude_code_supervision());
      EXPECT_TRUE(sent.ok());
      auto rest = co_await drain(p->frames);
      EXPECT_TRUE(rest.empty());
      co_return co_await test::exit_of(p->handles.exit);
    }());
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(snap->status_code, std::nullopt);
    EXPECT_EQ(snap->signal, c.signal);
  }
}

TEST_F(AgentProcessTest, KillAfterTheExitFailsWithTheKindsText) {
  KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kShell);
  struct Case {
    const SupervisionProfile* profile;
    const char* text;
  } cases[] = {
      {&claude_code_supervision(), "failed to send kill request to claude wait task"},
      {&cursor_agent_supervision(), "failed to send kill request to cursor-agent wait task"},
      {&open_claw_supervision(), "failed to send kill request to acpx wait task"},
      {&grok_supervision(), "failed to send kill request to grok wait task"},
      {&muse_code_supervision(), "failed to send kill request to muse exec wait task"},
      {&codex_supervision(), "failed to send kill request to codex wait task"},
  };
  for (const auto& c : cases) {
    auto r = test::run(rt, [c]() -> asio::awaitable<Status> {
      auto p = co_await start(test::sh_launch("exit 0", *c.profile));
      if (!p.ok()) co_return Err(p.error());
      auto snap = co_await test::exit_of(p->handles.exit);
      EXPECT_EQ(snap ? snap->status_code : std::nullopt, 0);
      co_return co_await send_kill_request(p->handles.kill_requests, KillRequest::Kill, *c.profile);
    }());
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
}

// Per-turn kinds' processes end with their last kill sender; long-lived ones
// keep running until they exit by themselves (here: at the end of their input).
TEST_F(AgentProcessTest, DroppingTheHandlesTerminatesOnlyPerTurnKinds) {
  KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kShell);
  struct Case {
    const SupervisionProfile* profile;
    std::optional<int> code;
    std::optional<int> signal;
  } cases[] = {
      {&claude_code_supervision(), 5, std::nullopt},
      {&grok_supervision(), 5, std::nullopt},
      {&cursor_agent_supervision(), std::nullopt, SIGKILL},
      {&muse_code_supervision(), std::nullopt, SIGKILL},
  };
  for (const auto& c : cases) {
    auto snap = test::run(rt, [c]() -> asio::awaitable<std::optional<ExitSnapshot>> {
      // Runs until the end of its input.
      auto p = co_await start(test::sh_launch("echo up; cat >/dev/null; exit 5", *c.profile));
      EXPECT_TRUE(p.ok());
      if (!p.ok()) co_return std::nullopt;
      EXPECT_EQ(co_await p->frames.recv(), std::optional<std::string>("up"));
      auto input = std::move(p->handles.stdin_pipe);
      p->handles.kill_requests = KillSender{};
      // A per-turn process is killed while its input is still open; a
      // long-lived one goes on until its input ends.
      if (!c.profile->kill_when_senders_gone) input.reset();
      co_return co_await test::exit_of(p->handles.exit);
    }());
    ASSERT_TRUE(snap.has_value()) << c.profile->program_name;
    EXPECT_EQ(snap->status_code, c.code) << c.profile->program_name;
    EXPECT_EQ(snap->signal, c.signal) << c.profile->program_name;
  }
}

TEST_F(AgentProcessTest, AFullFrameChannelHoldsTheReader) {
  KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kShell);
  auto counts = test::run(rt, []() -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
    auto p =
        co_await start(test::sh_launch("i=0; while [ $i -lt 200 ]; do echo $i; i=$((i+1)); done"));
    EXPECT_TRUE(p.ok());
    if (!p.ok()) co_return std::pair<std::size_t, std::size_t>{};
    auto& frames = p->frames;
    EXPECT_TRUE(co_await eventually([&] { return frames.size() >= kFrameChannelCapacity; }));
    co_await async::sleep_for(20ms, async::RealClock::instance());
    std::size_t buffered = frames.size();
    auto all = co_await drain(frames);
    EXPECT_EQ(all.front(), "0");
    EXPECT_EQ(all.back(), "199");
    co_return std::pair{buffered, all.size()};
  }());
  EXPECT_EQ(counts.first, kFrameChannelCapacity);
  EXPECT_EQ(counts.second, 200u);
}

TEST_F(AgentProcessTest, SharedTailAndExitCellOfAPerTurnBridge) {
  KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kShell);
  auto tail = new_shared_stderr_tail();
  auto [exit_tx, exit_rx] = new_exit_cell();
  auto snap = test::run(
      rt,
      [&, &exit_tx = exit_tx,
       &exit_rx = exit_rx]() -> asio::awaitable<std::optional<ExitSnapshot>> {
        auto launch = test::sh_launch("echo first >&2; exit 7", cursor_agent_supervision());
        launch.pipe_stdin = false;
        launch.stderr_tail = tail;
        launch.exit_sender = exit_tx;
        launch.exit_receiver = exit_rx;
        auto p = co_await start(launch);
        EXPECT_TRUE(p.ok());
        if (!p.ok()) co_return std::nullopt;
        EXPECT_FALSE(p->handles.stdin_pipe.has_value());
        EXPECT_EQ(p->handles.stderr_tail, tail);
        co_await drain(p->frames);
        EXPECT_TRUE(co_await eventually([&] { return !tail_lines(tail).empty(); }));
        co_return co_await test::exit_of(exit_rx);
      }());
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->status_code, 7);
  EXPECT_THAT(tail_lines(tail), ElementsAre("first"));
}

TEST(ClaudeCodeArgs, ModelAndResumeAfterTheFixedFlags) {
  const std::vector<std::string> fixed = {"--print",
                                          "--verbose",
                                          "--input-format",
                                          "stream-json",
                                          "--output-format",
                                          "stream-json",
                                          "--include-partial-messages",
                                          "--permission-mode",
                                          "default",
                                          "--permission-prompt-tool",
                                          "stdio",
                                          "--settings",
                                          R"({"permissions":{"ask":["Bash"]}})"};
  auto with = [&](std::vector<std::string> extra) {
    auto v = fixed;
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  };
  struct Case {
    std::optional<std::string> model, resume;
    std::vector<std::string> want;
  } cases[] = {
      {std::nullopt, std::nullopt, fixed},
      {"m", std::nullopt, with({"--model", "m"})},
      {"", std::nullopt, with({"--model", ""})},
      {"m", "r", with({"--model", "m", "--resume", "r"})},
      {std::nullopt, "", fixed},
      {std::nullopt, "r", with({"--resume", "r"})},
  };
  for (const auto& c : cases) EXPECT_EQ(claude_code_args(c.model, c.resume), c.want);
}

}  // namespace agent_process_t
}  // namespace
}  // namespace korvel::agent
