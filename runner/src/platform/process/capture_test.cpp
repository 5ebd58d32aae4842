/*
 * Runs real shell scripts through run_and_capture and checks the exit status, both texts and the
 * two flags. The fixture's capture drives the coroutine on the fixture's runtime to its result;
 * the manual-clock test spawns it as a task instead, to act while it runs. Scripts that leave a
 * process behind print its id, so that the test can follow it and end it.
 */
#include "platform/process/capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "platform/process/process_test_support.h"
#include "testing/support/temp_dir.h"
#include "util/async/clock.h"
#include "util/async/runtime.h"

namespace korvel::platform {
namespace capture_test {

namespace asio = boost::asio;
using test::run;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

Command sh(const std::string& script) {
  Command c("sh");
  c.arg("-c").arg(script);
  return c;
}

CaptureOptions limit(async::Duration time_limit,
                     async::Duration drain_after_exit = std::chrono::seconds(2)) {
  // The output cap keeps its default of 16 MiB per stream unless a test lowers it.
  CaptureOptions o{time_limit};
  o.drain_after_exit = drain_after_exit;
  return o;
}

class CaptureTest : public ::testing::Test {
 protected:
  Result<CapturedOutput> capture(Command c, CaptureOptions o) {
    return run(rt, run_and_capture(std::move(c), o));
  }
  async::Runtime rt{4};
};

TEST_F(CaptureTest, CollectsBothStreamsAndTheExit) {
  struct Case {
    const char* script;
    ExitStatus status;
    std::string out;
    std::string err;
  } cases[] = {
      {"printf out; printf err >&2; exit 3", ExitStatus::exited(3), "out", "err"},
      {"echo ' padded '", ExitStatus::exited(0), " padded \n", ""},
      // Ill-formed UTF-8 becomes U+FFFD.
      {"printf 'a\\377b'; printf '\\303' >&2", ExitStatus::exited(0),
       "a\xEF\xBF\xBD"
       "b",
       "\xEF\xBF\xBD"},
      // Interleaved writes to both pipes well past their buffers: both are drained
      // while the child runs, or it would block forever.
      {"i=0; while [ $i -lt 2000 ]; do echo 0123456789012345678901234567890123456789; "
       "echo 0123456789012345678901234567890123456789 >&2; i=$((i+1)); done",
       ExitStatus::exited(0), "", ""},
      {"kill -KILL $$", ExitStatus::killed_by(SIGKILL), "", ""},
  };
  for (const auto& c : cases) {
    // The limit only bounds a hang; these scripts end by themselves, so timed_out must stay false.
    auto r = capture(sh(c.script), limit(60s));
    ASSERT_TRUE(r.ok()) << c.script << ": " << r.error().full();
    EXPECT_EQ(r->status, c.status) << c.script;
    EXPECT_FALSE(r->timed_out);
    EXPECT_FALSE(r->truncated);
    // The loop script has empty texts in the table and is judged by size: 2000 lines of 40 digits
    // and a newline, 82,000 bytes per stream. Had it printed little or nothing, the other branch
    // would apply its own comparison.
    if (c.out.empty() && c.err.empty() && r->stdout_text.size() > 1000) {
      EXPECT_EQ(r->stdout_text.size(), 2000u * 41);
      EXPECT_EQ(r->stderr_text.size(), 2000u * 41);
    } else {
      EXPECT_EQ(r->stdout_text, c.out) << c.script;
      EXPECT_EQ(r->stderr_text, c.err) << c.script;
    }
  }
}

TEST_F(CaptureTest, StandardInputAsConfigured) {
  // Null input ends at once; a piped one is closed at once.
  for (auto in : {Stdio::null(), Stdio::piped()}) {
    // cat returns only at the end of its input, so "done" shows that the child saw that end. An
    // input left open would hold the run until the limit.
    auto r = capture(sh("cat; echo done").set_stdin(in), limit(60s));
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->stdout_text, "done\n");
  }
}

TEST_F(CaptureTest, TheTimeLimitKillsTheGroup) {
  // The background sleep inherits standard output and stays in the shell's group, so the kill has
  // to reach it too before the pipe can end. What was printed before the kill is still returned.
  auto r = capture(sh("echo partial; sleep 1000 & sleep 1000"), limit(300ms));
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status, ExitStatus::killed_by(SIGKILL));
  EXPECT_EQ(r->stdout_text, "partial\n");
}

TEST_F(CaptureTest, AGrandchildOutsideTheGroupDoesNotHoldTheCapture) {
  // setsid moves the grandchild to a session of its own, out of reach of the
  // group kill, while it keeps standard output open.
  // One left in the group dies with the capture, even after a normal exit.
  struct Case {
    const char* name;
    const char* script;
    bool timed_out;
    ExitStatus status;
    // Whether the capture itself ends the grandchild. The setsid ones outlive it and are left to
    // the kill_stray call below.
    bool grandchild_killed;
  } cases[] = {
      {"after the time limit", "setsid sleep 1000 & echo $!; sleep 1000", true,
       ExitStatus::killed_by(SIGKILL), false},
      {"after a normal exit", "setsid sleep 1000 & echo $!", false, ExitStatus::exited(0), false},
      {"same group, normal exit", "sleep 1000 & echo $!", false, ExitStatus::exited(0), true},
      {"same group, time limit", "sleep 1000 & echo $!; sleep 1000", true,
       ExitStatus::killed_by(SIGKILL), true},
  };
  for (const auto& c : cases) {
    // After a normal exit the sleeping grandchild still holds the pipe, so the capture returns
    // when the 200ms drain grace is over. That is no timeout: the 500ms limit concerns the child's
    // exit alone.
    auto r = capture(sh(c.script), limit(500ms, 200ms));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().full();
    if (c.grandchild_killed) {
      // The leading "0" makes stoi yield 0 instead of throwing when nothing was printed; the
      // pattern check below then reports the empty text.
      EXPECT_TRUE(test::eventually_dead(std::stoi("0" + r->stdout_text))) << c.name;
    }
    test::kill_stray(r->stdout_text);
    EXPECT_EQ(r->timed_out, c.timed_out) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_THAT(r->stdout_text, ::testing::MatchesRegex("[0-9]+\n")) << c.name;
  }
}

TEST_F(CaptureTest, OutputPastTheCapIsDroppedWithoutStallingTheChild) {
  CaptureOptions o = limit(60s);
  o.max_output_bytes = 10;
  // A million bytes meet a cap of 10. "tail" is written only after the pipeline has ended, so its
  // arrival shows that the child was not blocked, and it fits because each stream has a cap of its
  // own.
  auto r = capture(sh("head -c 1000000 /dev/zero | tr '\\0' x; echo tail >&2"), o);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->status, ExitStatus::exited(0));
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->stdout_text, std::string(10, 'x'));
  EXPECT_EQ(r->stderr_text, "tail\n");
}

TEST_F(CaptureTest, SpawnFailuresAreErrors) {
  // The spawn's error is passed on without added context, so the full text is the lookup's own.
  auto r = capture(Command("korvel-no-such-program"), limit(60s));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "program \"korvel-no-such-program\" not found on PATH");
}

TEST_F(CaptureTest, TheTimeLimitRunsOnTheRuntimeClock) {
  // An hour-long limit, passed by moving a manual clock: the limit is measured on
  // the injectable clock, so long limits can be tested quickly.
  testing::TempDir dir;
  auto marker = dir / "started";
  async::ManualClock clock;
  async::ScopedClock use(clock);
  auto task = rt.spawn(
      run_and_capture(sh("echo x > '" + marker.string() + "'; exec sleep 1000"), limit(1h)));
  // Polls in real time, for at most 4000 * 5ms = 20s. The marker proves that the deadline is
  // already set, as it is taken before the spawn. Advancing the clock earlier would put the
  // deadline an hour past the new time, and it would never come.
  for (int i = 0; i < 4000 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(std::filesystem::exists(marker));
  clock.advance(1h);
  auto r = run(rt, task.join());
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->ok()) << r->error().full();
  EXPECT_TRUE((*r)->timed_out);
  EXPECT_EQ((*r)->status, ExitStatus::killed_by(SIGKILL));
}

}  // namespace capture_test
}  // namespace korvel::platform
