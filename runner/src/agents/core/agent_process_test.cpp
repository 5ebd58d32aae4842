/*
 * Runs child processes through launch_agent_process and checks what comes back: standard output as
 * frames, the tail of standard error, the exit snapshot and the effect of kill requests. Most
 * tests script the fake agent, start it inside a coroutine that test::run drives on the fixture's
 * runtime, and work through the returned frames and handles. Waiting for a frame the script emits
 * is how a test knows the child has reached a given step before it acts. The last test starts no
 * process and compares argument lists.
 */
#include "agents/core/agent_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "agents/core/core_test_support.h"
#include "testing/fake_agents/fake_stream_json_support.h"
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
  // launch is the coroutine's own copy, so it stays valid while this task is suspended, whatever
  // the caller does with its own.
  co_return launch_agent_process<std::string>(launch, test::read_lines, ex);
}

// Ends when recv gives nothing, so it returns only once the stream has closed. Frames a test
// received earlier are not in the result, and the receiver must outlive the task because it is
// held by reference.
asio::awaitable<std::vector<std::string>> drain(async::Receiver<std::string>& frames) {
  std::vector<std::string> out;
  while (auto f = co_await frames.recv()) out.push_back(*f);
  co_return out;
}

// Polls `cond` in real time; a bound on a fault, not a timing assertion.
asio::awaitable<bool> eventually(std::function<bool()> cond) {
  // 10000 rounds of 2 ms wait at least 20 seconds, which stays below the 60 seconds after which
  // test::run gives up on the whole body.
  for (int i = 0; i < 10000; ++i) {
    if (cond()) co_return true;
    co_await async::sleep_for(2ms, async::RealClock::instance());
  }
  // One more look, since the condition may have come true during the last sleep.
  co_return cond();
}

// A lock held elsewhere reads as an empty tail instead of blocking the thread, so tests that wait
// for lines poll this through eventually.
std::vector<std::string> tail_lines(const SharedStderrTail& tail) {
  auto g = tail->try_lock();
  if (!g) return {};
  return {(*g)->lines.begin(), (*g)->lines.end()};
}

// Holds the runtime and the fake agent for one test. Tests that launch in a loop share both and
// set the script anew before each launch.
class AgentProcessTest : public ::testing::Test {
 protected:
  async::Runtime rt{4};
  // The agent: the scripted stream-JSON fake, under Claude Code's name.
  testing::FakeStreamJson fake{FAKE_STREAM_JSON, "claude"};

  AgentLaunch fake_launch(const std::string& script,
                          const SupervisionProfile& profile = claude_code_supervision()) const {
    fake.script(script);
    AgentLaunch launch;
    launch.program = fake.program();
    launch.workspace = fake.dir();
    // Only the address is kept, so the profile must outlive the launch and the copies the test
    // lambdas capture.
    launch.profile = &profile;
    return launch;
  }
};

TEST_F(AgentProcessTest, DeliversFramesStderrTailAndExitCode) {
  // In place before the launch, so that it sees the records written while the process runs.
  util::log::CaptureSink logs;
  auto launch = fake_launch("emit one\nemit two\nstderr oops\nexit 3\n");
  // Captures live in the closure, not in the coroutine's frame. The closure is a temporary that
  // lasts until test::run returns, which keeps launch valid for the whole body.
  auto got = test::run(rt, [launch]() -> asio::awaitable<Result<std::vector<std::string>>> {
    auto p = co_await start(launch);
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
    // The test does not count on the tail being filled once the exit is known; it polls for the
    // first line and then compares the content.
    EXPECT_TRUE(co_await eventually([&] { return !tail_lines(tail).empty(); }));
    EXPECT_THAT(tail_lines(tail), ElementsAre("oops"));
    co_return frames;
  }());
  ASSERT_TRUE(got.ok()) << got.error().full();
  EXPECT_THAT(*got, ElementsAre("one", "two"));
  // The level is checked only on a matching record, so this flag is what fails the test when there
  // is none.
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
  // Only the program is replaced; the workspace stays the existing root directory, so the missing
  // executable is the cause of the failure.
  auto launch = test::sh_launch("", claude_code_supervision());
  launch.program = "/nonexistent/dir/claude";
  auto r = test::run(rt, start(launch));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "spawning claude subprocess");
#ifdef _WIN32
  // The raw string really holds doubled backslashes: the full error text is expected to show the
  // path with native separators and escaped.
  EXPECT_THAT(r.error().full(), HasSubstr(R"(\\nonexistent\\dir\\claude)"));
#else
  EXPECT_THAT(r.error().full(), HasSubstr("/nonexistent/dir/claude"));
#endif
}

TEST_F(AgentProcessTest, StdinReachesTheAgentAndEnvGoesThroughTheLaunchEnv) {
  testing::TempDir dir;
  auto launch = fake_launch("read_line\nemit read\n");
  // A directory other than the fake's own, so the working directory check below cannot pass by the
  // default that fake_launch sets.
  launch.workspace = dir.path();
  launch.env.codex_home = "/h";
  auto got = test::run(rt, [launch]() -> asio::awaitable<std::vector<std::string>> {
    auto p = co_await start(launch);
    // ASSERT macros expand to a plain return, which a coroutine may not contain, so the
    // expectation and the early co_return are written separately.
    EXPECT_TRUE(p.ok());
    if (!p.ok()) co_return std::vector<std::string>{};
    // The newline completes the line that read_line waits for; "read" is emitted only after that
    // step.
    Status w = co_await p->handles.stdin_pipe->write_all("hello\n");
    EXPECT_TRUE(w.ok());
    co_return co_await drain(p->frames);
  }());
  EXPECT_THAT(got, ElementsAre("read"));
  EXPECT_THAT(fake.stdin_lines(), ElementsAre("hello"));
  // The temporary directory may be reached through a symbolic link, so its resolved path is
  // compared with the directory the fake reports.
  EXPECT_EQ(std::filesystem::path(fake.cwd()), std::filesystem::canonical(dir.path()));
  EXPECT_EQ(fake.env()["KORVEL_CODEX_HOME"], "/h");
}

// A grandchild that holds standard output must not keep the frame stream open
// after a kill: the whole group goes.
TEST_F(AgentProcessTest, KillRequestsEndTheWholeGroup) {
  struct Case {
    KillRequest request;
    int signal;
  } cases[] = {
#ifndef _WIN32
      // Windows has no polite request to stop: Terminate does nothing there,
      // and a shutdown kills once its grace has passed.
      {KillRequest::Terminate, SIGTERM},
#endif
      {KillRequest::Kill, SIGKILL},
  };
  for (const auto& c : cases) {
    auto launch = fake_launch("grandchild 100000\nemit started\nhang\n");
    auto snap = test::run(rt, [c, launch]() -> asio::awaitable<std::optional<ExitSnapshot>> {
      auto p = co_await start(launch);
      EXPECT_TRUE(p.ok());
      if (!p.ok()) co_return std::nullopt;
      // "started" comes after the grandchild step in the script, so the kill is sent only once
      // that step is done.
      auto first = co_await p->frames.recv();
      EXPECT_EQ(first, std::optional<std::string>("started"));
      Status sent = co_await send_kill_request(p->handles.kill_requests, c.request,
                                               claude_code_supervision());
      EXPECT_TRUE(sent.ok());
      // That this returns at all is the main check: a survivor holding standard output would keep
      // the stream open until test::run throws.
      auto rest = co_await drain(p->frames);
      EXPECT_TRUE(rest.empty());
      co_return co_await test::exit_of(p->handles.exit);
    }());
    ASSERT_TRUE(snap.has_value());
    test::expect_terminated(*snap, c.signal);
  }
}

TEST_F(AgentProcessTest, KillAfterTheExitFailsWithTheKindsText) {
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
    auto launch = fake_launch("exit 0\n", *c.profile);
    auto r = test::run(rt, [c, launch]() -> asio::awaitable<Status> {
      auto p = co_await start(launch);
      if (!p.ok()) co_return Err(p.error());
      // The request must come after the exit is known; sent earlier, it could still reach a
      // running wait task and succeed.
      auto snap = co_await test::exit_of(p->handles.exit);
      // A missing snapshot turns into nullopt, which differs from 0 and so fails here as well.
      EXPECT_EQ(snap ? snap->status_code : std::nullopt, 0);
      co_return co_await send_kill_request(p->handles.kill_requests, KillRequest::Kill, *c.profile);
    }());
    ASSERT_FALSE(r.ok()) << c.text;
    // A failed launch would also make r an error, so the exact text is what ties the failure to
    // the kill request.
    EXPECT_EQ(r.error().message(), c.text);
  }
}

// Per-turn kinds' processes end with their last kill sender; long-lived ones
// keep running until they exit by themselves (here: at the end of their input).
TEST_F(AgentProcessTest, DroppingTheHandlesTerminatesOnlyPerTurnKinds) {
  // Each case sets either code or signal: code 5 means the script ran to its end, a signal means
  // the process was killed before that.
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
    // Runs until the end of its input.
    auto launch = fake_launch("emit up\nread_to_eof\nexit 5\n", *c.profile);
    auto snap = test::run(rt, [c, launch]() -> asio::awaitable<std::optional<ExitSnapshot>> {
      auto p = co_await start(launch);
      EXPECT_TRUE(p.ok());
      if (!p.ok()) co_return std::nullopt;
      EXPECT_EQ(co_await p->frames.recv(), std::optional<std::string>("up"));
      // Held in a local, the pipe keeps the input open, so a per-turn process cannot get past
      // read_to_eof and its end must come from the kill.
      auto input = std::move(p->handles.stdin_pipe);
      // Assigning an empty sender releases the one the handles held.
      p->handles.kill_requests = KillSender{};
      // A per-turn process is killed while its input is still open; a
      // long-lived one goes on until its input ends.
      if (!c.profile->kill_when_senders_gone) input.reset();
      co_return co_await test::exit_of(p->handles.exit);
    }());
    ASSERT_TRUE(snap.has_value()) << c.profile->program_name;
    SCOPED_TRACE(c.profile->program_name);
    if (c.signal) {
      test::expect_terminated(*snap, *c.signal);
    } else {
      EXPECT_EQ(snap->status_code, c.code);
      EXPECT_EQ(snap->signal, std::nullopt);
    }
  }
}

TEST_F(AgentProcessTest, AFullFrameChannelHoldsTheReader) {
  std::string script;
  // The 200 lines must outnumber kFrameChannelCapacity, or the channel would never fill.
  for (int i = 0; i < 200; ++i) script += "emit " + std::to_string(i) + "\n";
  auto launch = fake_launch(script);
  auto counts = test::run(rt, [launch]() -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
    auto p = co_await start(launch);
    EXPECT_TRUE(p.ok());
    if (!p.ok()) co_return std::pair<std::size_t, std::size_t>{};
    auto& frames = p->frames;
    EXPECT_TRUE(co_await eventually([&] { return frames.size() >= kFrameChannelCapacity; }));
    // Gives a reader that ignores the limit time to push further frames, which would show in the
    // size taken next.
    co_await async::sleep_for(20ms, async::RealClock::instance());
    std::size_t buffered = frames.size();
    // Draining makes room, so the held reader goes on. First frame 0, last frame 199 and a count
    // of 200 show that waiting lost nothing.
    auto all = co_await drain(frames);
    EXPECT_EQ(all.front(), "0");
    EXPECT_EQ(all.back(), "199");
    co_return std::pair{buffered, all.size()};
  }());
  EXPECT_EQ(counts.first, kFrameChannelCapacity);
  EXPECT_EQ(counts.second, 200u);
}

TEST_F(AgentProcessTest, SharedTailAndExitCellOfAPerTurnBridge) {
  auto launch = fake_launch("stderr first\nexit 7\n", cursor_agent_supervision());
  auto tail = new_shared_stderr_tail();
  auto [exit_tx, exit_rx] = new_exit_cell();
  auto snap =
      test::run(rt,
                [&, launch, &exit_tx = exit_tx,
                 &exit_rx = exit_rx]() mutable -> asio::awaitable<std::optional<ExitSnapshot>> {
                  // launch is the closure's own copy, hence the mutable lambda. The tail and both
                  // ends of the exit cell are supplied by the test instead of being left to the
                  // launch.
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
                  // Read from the test's own receiver, not from p->handles.exit, to show that the
                  // exit is published in the cell that was passed in.
                  co_return co_await test::exit_of(exit_rx);
                }());
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->status_code, 7);
  EXPECT_THAT(tail_lines(tail), ElementsAre("first"));
}

// Whole vectors are compared, so order counts: model "m" with resume "r" must give the fixed
// flags, then --model m, then --resume r.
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
  // Works on a copy, so the fixed list stays unchanged for the other cases.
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
