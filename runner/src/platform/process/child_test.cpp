/*
 * Runs real child processes, mostly small sh scripts, and checks what a Child handle reports and
 * what it leaves behind. A test builds a Command, starts it in a coroutine given to run(), and
 * hands plain values back out; the fatal assertions stay outside the coroutines because they
 * expand to a plain return, which a coroutine cannot contain. Where group lifetime matters, a
 * grandchild holds the output pipe open, so the end of that stream shows that it is gone. Such
 * tests take the pipe out of the Child before dropping it, since pipes left inside close with the
 * handle.
 */
#include "platform/process/child.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "platform/process/process_test_support.h"
#include "testing/support/temp_dir.h"
#include "util/async/runtime.h"
#include "util/async/timeout.h"

namespace korvel::platform {
namespace child_test {

namespace asio = boost::asio;
using test::run;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Every test runs on both start paths: posix_spawn, and fork for children that
// ask for a parent death signal.
class ChildTest : public ::testing::TestWithParam<bool> {
 protected:
  Command sh(const std::string& script) {
    Command c("sh");
    c.arg("-c").arg(script);
    // The test parameter picks the start path: asking for a death signal forces the fork one. A
    // command not built by sh() has to repeat this line, or both runs of the test take the same
    // path.
    if (GetParam()) c.stop_on_parent_death(platform::StopRequest::Kill);
    return c;
  }

  // Spawns on the test body's own executor.
  static asio::awaitable<Result<Child>> start(Command c) {
    // The by-value parameter keeps the command in the coroutine's own frame, so it outlives the
    // suspension here whatever the caller passed.
    co_return spawn(c, co_await asio::this_coro::executor);
  }

  async::Runtime rt{4};
};

// Bool() yields false and true, and the lambda names them, so one test shows up as
// StartPaths/ChildTest.PipesCarryDataBothWays/posix_spawn and again with /fork.
INSTANTIATE_TEST_SUITE_P(StartPaths, ChildTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "fork" : "posix_spawn"; });

// In the scripts $$ is the shell's own pid, so the signal ends the direct child. For "exit 3"
// waitid reports CLD_EXITED with 3, which becomes exited(3); for "kill -TERM $$" the code is
// another one and the status is the signal number, which becomes killed_by(SIGTERM).
TEST_P(ChildTest, ReportsExitCodeOrSignal) {
  struct Case {
    const char* script;
    ExitStatus expected;
  } cases[] = {
      {"exit 0", ExitStatus::exited(0)},
      {"exit 3", ExitStatus::exited(3)},
      {"exit 255", ExitStatus::exited(255)},
      {"kill -TERM $$", ExitStatus::killed_by(SIGTERM)},
      {"kill -KILL $$", ExitStatus::killed_by(SIGKILL)},
  };
  for (const auto& c : cases) {
    // The captures live in the lambda object, not in the coroutine frame. This works because the
    // temporary lambda lasts to the end of the full expression and run() returns the result within
    // it; storing the awaitable to run it later would leave the captures dangling. The same holds
    // for the other tests here.
    auto status = run(rt, [&]() -> asio::awaitable<Result<ExitStatus>> {
      auto child = co_await start(sh(c.script));
      if (!child.ok()) co_return Err(std::move(child).error());
      co_return co_await child->wait();
    }());
    ASSERT_TRUE(status.ok()) << c.script << ": " << status.error().full();
    EXPECT_EQ(*status, c.expected) << c.script << " gave " << status->describe();
  }
}

// Reads standard output of `c` to its end.
asio::awaitable<std::string> output_of(Command c) {
  c.set_stdout(Stdio::piped());
  auto child = spawn(c, co_await asio::this_coro::executor);
  if (!child.ok()) co_return "spawn failed: " + child.error().full();
  auto out = child->take_stdout();
  std::string text, line;
  while (true) {
    auto r = co_await out->read_line(line, 1 << 20);
    if (!r.ok()) co_return "read failed: " + r.error().full();
    if (*r == LineRead::kEnd) break;
    // The newline is put back on whatever read_line returned, so a last line without one gains it:
    // "a" and "a\n" both come out as "a\n".
    text += line + "\n";
  }
  // The wait comes after the stream is drained. A child that writes more than the pipe holds
  // blocks until someone reads, so waiting first could hang.
  auto status = co_await child->wait();
  // Failures are folded into the text, so callers need just one string comparison: a script that
  // prints "x" and exits 1 gives "x\n(failed)".
  if (!status.ok() || !status->success()) text += "(failed)";
  co_return text;
}

TEST_P(ChildTest, EnvironmentEditsAndWorkingDirectoryReachTheChild) {
  testing::TempDir dir;
  auto tools = dir / "tools";
  std::filesystem::create_directories(tools);
  testing::write_file(tools / "korvel-hello", "#!/bin/sh\necho hello from tools\n");
  // A script must carry the execute bit to be run by name, both by the shell and by spawn().
  std::filesystem::permissions(tools / "korvel-hello", std::filesystem::perms::owner_all);
  // Set before any runtime work, read by every child below.
  ::setenv("KORVEL_TEST_INHERITED", "inherited", 1);

  // ${NAME-unset} prints "unset" when the variable does not exist, but an empty line when it is
  // set and empty, so it tells removal from an empty value. ${PATH%%:*} cuts from the first colon
  // on: "/t/tools:/usr/bin" leaves "/t/tools", which shows that the directory went to the front.
  struct Case {
    const char* name;
    std::function<void(Command&)> edit;
    std::string script;
    std::string expected;
  } cases[] = {
      {"inherit", [](Command&) {}, "echo $KORVEL_TEST_INHERITED", "inherited\n"},
      {"set new", [](Command& c) { c.env("KORVEL_TEST_NEW", "a b=c"); },
       "echo \"$KORVEL_TEST_NEW\"", "a b=c\n"},
      {"override", [](Command& c) { c.env("KORVEL_TEST_INHERITED", "changed"); },
       "echo $KORVEL_TEST_INHERITED", "changed\n"},
      {"remove", [](Command& c) { c.env_remove("KORVEL_TEST_INHERITED"); },
       "echo ${KORVEL_TEST_INHERITED-unset}", "unset\n"},
      {"clear keeps later sets", [](Command& c) { c.env_clear().env("ONLY", "1"); },
       "echo ${KORVEL_TEST_INHERITED-unset} $ONLY", "unset 1\n"},
      {"path prepend", [&](Command& c) { c.path_prepend(tools); }, "echo ${PATH%%:*}",
       tools.string() + "\n"},
      {"path prepend finds the program", [&](Command& c) { c.path_prepend(tools); }, "korvel-hello",
       "hello from tools\n"},
      {"working directory", [&](Command& c) { c.current_dir(dir.path()); }, "pwd",
       dir.path().string() + "\n"},
  };
  for (const auto& c : cases) {
    Command cmd = sh(c.script);
    c.edit(cmd);
    EXPECT_EQ(run(rt, output_of(cmd)), c.expected) << c.name;
  }

  // A program found on the prepended PATH, named directly.
  Command direct("korvel-hello");
  // In the table the shell looks the program up; here spawn() does. It builds the child's
  // environment first and searches the PATH found there, so the edit counts although this
  // process's own PATH lacks the directory.
  direct.path_prepend(tools);
  if (GetParam()) direct.stop_on_parent_death(platform::StopRequest::Kill);
  EXPECT_EQ(run(rt, output_of(direct)), "hello from tools\n");
  ::unsetenv("KORVEL_TEST_INHERITED");
}

TEST_P(ChildTest, StartFailuresAreClearErrors) {
  testing::TempDir dir;
  testing::write_file(dir / "not-executable", "echo hi\n");
  testing::write_file(dir / "garbage", "\x7f\x01\x02 not a program");
  // The file needs the execute bit to get as far as exec, which then rejects its contents with
  // ENOEXEC, error 8. Without the bit it would fail with error 13, like the file above.
  std::filesystem::permissions(dir / "garbage", std::filesystem::perms::owner_all);
  std::string missing_dir = (dir / "missing").string();

  // The cases fail at different stages of spawn(): the environment, the program lookup, the
  // argument check, the working directory, the streams and the exec itself. The argument with a
  // NUL is built with its length, 3, because a plain literal would end at the NUL and give just
  // "a". The append file for standard input is refused before any open, so "f" is never created.
  struct Case {
    const char* name;
    Command command;
    std::string expected;
  } cases[] = {
      {"bare name not on PATH", Command("korvel-no-such-program"),
       "program \"korvel-no-such-program\" not found on PATH"},
      {"missing path", Command("/nonexistent/korvel-x"),
       "cannot run \"/nonexistent/korvel-x\": No such file or directory (os error 2)"},
      {"not executable", Command((dir / "not-executable").string()),
       "Permission denied (os error 13)"},
      {"not a program", Command((dir / "garbage").string()),
       "cannot start \"" + (dir / "garbage").string() + "\": Exec format error (os error 8)"},
      {"missing working directory", Command("sh").current_dir(missing_dir),
       "cannot enter working directory \"" + missing_dir +
           "\": No such file or directory (os error 2)"},
      {"bad variable name", Command("sh").env("A=B", "x"),
       "invalid environment variable name \"A=B\""},
      {"NUL in argument", Command("sh").arg(std::string("a\0b", 3)), "contains a NUL byte"},
      {"stdin from an append file", Command("sh").set_stdin(Stdio::append_to(dir / "f")),
       "standard input cannot be appended to a file"},
  };
  // The reference is not const because the death signal is set on the stored command itself.
  for (auto& c : cases) {
    if (GetParam()) c.command.stop_on_parent_death(platform::StopRequest::Kill);
    auto child = run(rt, start(c.command));
    ASSERT_FALSE(child.ok()) << c.name;
    EXPECT_THAT(child.error().full(), HasSubstr(c.expected)) << c.name;
  }
}

// Both scripts loop for good, so a signal alone can end them. An ignored signal stays ignored
// across exec, so in the second case the sleeps survive SIGTERM along with the shell, and the
// status can become SIGKILL only after the 200 ms grace has run out.
TEST_P(ChildTest, StopSendsTermThenKillsAfterTheGrace) {
  struct Case {
    const char* name;
    const char* script;
    ExitStatus expected;
  } cases[] = {
      {"leaves on SIGTERM", "echo ready; while :; do sleep 1; done",
       ExitStatus::killed_by(SIGTERM)},
      {"ignores SIGTERM", "trap '' TERM; echo ready; while :; do sleep 1; done",
       ExitStatus::killed_by(SIGKILL)},
  };
  for (const auto& c : cases) {
    auto status = run(rt, [&]() -> asio::awaitable<Result<ExitStatus>> {
      auto child = co_await start(sh(c.script).set_stdout(Stdio::piped()));
      if (!child.ok()) co_return Err(std::move(child).error());
      // The trap is in place once the child says so.
      auto out = child->take_stdout();
      std::string line;
      auto ready = co_await out->read_line(line, 100);
      if (!ready.ok() || line != "ready") co_return Err("child did not get ready");
      co_return co_await stop_child(*child, 200ms);
    }());
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.error().full();
    EXPECT_EQ(*status, c.expected) << c.name << " gave " << status->describe();
  }
}

// Reads until the end of the stream; false when it does not come within 20 s,
// which means some process still holds the pipe's write end.
asio::awaitable<bool> reaches_end(PipeReader& reader) {
  auto ended = co_await async::with_timeout(
      [&]() -> asio::awaitable<bool> {
        std::string line;
        while (true) {
          auto r = co_await reader.read_line(line, 1 << 16);
          if (!r.ok()) co_return false;
          if (*r == LineRead::kEnd) co_return true;
        }
      }(),
      20s, async::RealClock::instance());
  // A time-out leaves no value and becomes false, as does a failed read; true means that kEnd was
  // really seen.
  co_return ended.value_or(false);
}

TEST_P(ChildTest, KillTakesTheGrandchildrenWithIt) {
  // The background sleep holds standard output: the stream ends only when it dies.
  auto result = run(rt, [&]() -> asio::awaitable<std::pair<Result<ExitStatus>, bool>> {
    // The line "started" is printed after the shell has put the sleep in the background, so the
    // grandchild exists by the time the line is read. The shell then sits in "wait" and is alive
    // when the kill comes. A sleep that survived would hold the pipe for 1000 s, far beyond the 20
    // s that reaches_end() allows.
    auto child = co_await start(sh("sleep 1000 & echo started; wait").set_stdout(Stdio::piped()));
    if (!child.ok()) co_return std::pair{Result<ExitStatus>(child.error()), false};
    auto out = child->take_stdout();
    std::string line;
    (void)co_await out->read_line(line, 100);
    auto killed = child->kill();
    if (!killed.ok()) co_return std::pair{Result<ExitStatus>(killed.error()), false};
    auto status = co_await child->wait();
    bool ended = co_await reaches_end(*out);
    co_return std::pair{std::move(status), ended};
  }());
  ASSERT_TRUE(result.first.ok()) << result.first.error().full();
  EXPECT_EQ(*result.first, ExitStatus::killed_by(SIGKILL));
  EXPECT_TRUE(result.second) << "the grandchild kept the pipe open";
}

TEST_P(ChildTest, DroppingALiveChildKillsItsGroupAndReapsIt) {
  pid_t pid = -1;
  bool ended = run(rt, [&]() -> asio::awaitable<bool> {
    auto child = co_await start(sh("sleep 1000 & echo started; wait").set_stdout(Stdio::piped()));
    if (!child.ok()) co_return false;
    // The pid is copied now because the handle is moved away below, and the check for a zombie
    // needs it after that.
    pid = child->pid();
    auto out = child->take_stdout();
    std::string line;
    (void)co_await out->read_line(line, 100);
    { Child dropped = std::move(*child); }
    co_return co_await reaches_end(*out);
  }());
  EXPECT_TRUE(ended) << "the group outlived the handle";
  // The pid is still -1 if the start failed, and is then no process to look for.
  ASSERT_GT(pid, 0);
  // A live child is handed to the background reaper by drop(), so it may still be a zombie for a
  // moment after the handle has gone.
  EXPECT_TRUE(test::eventually_reaped(pid)) << "the dropped child was left a zombie";
}

TEST_P(ChildTest, TheGroupIsReachedAfterTheChildExited) {
  // The child exits at once, leaving a sleep in its group that holds standard
  // output open; a kill or the drop must still end it.
  struct Case {
    const char* name;
    bool drop;
  } cases[] = {{"kill after exit", false}, {"drop after exit", true}};
  for (const auto& c : cases) {
    auto result = run(rt, [&]() -> asio::awaitable<std::pair<Result<ExitStatus>, bool>> {
      // $! is the pid of the background sleep, so the line read back names the grandchild for the
      // clean-up further down.
      auto child = co_await start(sh("sleep 1000 & echo $!").set_stdout(Stdio::piped()));
      if (!child.ok()) co_return std::pair{Result<ExitStatus>(child.error()), false};
      auto out = child->take_stdout();
      std::string line;
      (void)co_await out->read_line(line, 100);
      // Once this returns, the exit is known but the child is still unreaped: try_wait_impl() uses
      // WNOWAIT, and the zombie keeps its pid from being reused. That pid is the group's id, which
      // is why both branches below can still signal the group.
      auto status = co_await child->wait();
      if (c.drop) {
        Child dropped = std::move(*child);
      } else {
        (void)child->kill();
      }
      bool ended = co_await reaches_end(*out);
      // If the check fails, the sleep would otherwise linger for 1000 s after the test.
      if (!ended) test::kill_stray(line);
      co_return std::pair{std::move(status), ended};
    }());
    ASSERT_TRUE(result.first.ok()) << c.name << ": " << result.first.error().full();
    EXPECT_EQ(*result.first, ExitStatus::exited(0)) << c.name;
    EXPECT_TRUE(result.second) << c.name << ": the grandchild outlived its exited parent";
  }
}

TEST_P(ChildTest, DroppingWithoutKillReturnsWhileTheChildRuns) {
  // The child waits for a line that is written only after the handle is gone:
  // a destructor that waited for the exit would never return.
  pid_t pid = -1;
  bool alive_after_drop = false;
  auto wrote = run(rt, [&]() -> asio::awaitable<Status> {
    auto child = co_await start(sh("read x; exit 0").set_stdin(Stdio::piped()).kill_on_drop(false));
    if (!child.ok()) co_return Err(std::move(child).error());
    pid = child->pid();
    // The write end is taken out before the drop. Left in the handle it would close with it, and
    // "read x" would see the end of its input and let the child exit early.
    auto in = child->take_stdin();
    { Child dropped = std::move(*child); }
    // Signal 0 delivers nothing; the call just reports whether the pid still exists.
    alive_after_drop = ::kill(pid, 0) == 0;
    auto w = co_await in->write_all("go\n");
    in->close();
    co_return w;
  }());
  ASSERT_TRUE(wrote.ok()) << wrote.error().full();
  EXPECT_TRUE(alive_after_drop);
  EXPECT_TRUE(test::eventually_reaped(pid)) << "the released child was never reaped";
}

TEST_P(ChildTest, AnAbandonedWaitCanBeStartedAgain) {
  auto result = run(rt, [&]() -> asio::awaitable<std::pair<bool, Result<ExitStatus>>> {
    auto child = co_await start(sh("read x; exit 4").set_stdin(Stdio::piped()));
    if (!child.ok()) co_return std::pair{false, Result<ExitStatus>(child.error())};
    auto first = co_await child->wait_for(50ms);
    // The result has three forms: an error, an empty optional when the time ran out, and a status.
    // Only the middle one is expected, as the child is blocked in "read x" until the line below is
    // written.
    bool first_empty = first.ok() && !*first;
    auto in = child->take_stdin();
    auto w = co_await in->write_all("x\n");
    (void)w;
    co_return std::pair{first_empty, co_await child->wait()};
  }());
  EXPECT_TRUE(result.first) << "the child cannot have exited before its input came";
  ASSERT_TRUE(result.second.ok()) << result.second.error().full();
  EXPECT_EQ(*result.second, ExitStatus::exited(4));
}

TEST_P(ChildTest, PipesCarryDataBothWays) {
  auto lines = run(rt, [&]() -> asio::awaitable<std::vector<std::string>> {
    auto child = co_await start(sh("cat").set_stdin(Stdio::piped()).set_stdout(Stdio::piped()));
    std::vector<std::string> got;
    if (!child.ok()) co_return got;
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    auto w = co_await in->write_all("hello\r\nworld");
    if (!w.ok()) co_return got;
    // cat exits when its input ends, so without this close the loop below would wait forever for
    // the end of the output.
    in->close();
    std::string line;
    while (true) {
      auto r = co_await out->read_line(line, 100);
      if (!r.ok() || *r == LineRead::kEnd) break;
      got.push_back(line);
    }
    (void)co_await child->wait();
    co_return got;
  }());
  // Only "\n" ends a line: the "\r" stays in the text, and "world" is returned although no newline
  // follows it.
  EXPECT_THAT(lines, ::testing::ElementsAre("hello\r", "world"));
}

// The task that reads a child's output is seldom the one that spawned it, and
// each new task may run on another worker: the reader follows it there. Every
// read below runs in a task of its own (dealt round the workers), one of them
// cut short by a time limit, and still no byte is lost or repeated.
TEST_P(ChildTest, OutputReadFromTasksOnEveryWorkerArrivesWholeAndInOrder) {
  auto lines = run(rt, [&]() -> asio::awaitable<std::vector<std::string>> {
    auto child = co_await start(
        sh("printf 'a\\nb\\n'; sleep 0.2; printf 'c\\nd'").set_stdout(Stdio::piped()));
    std::vector<std::string> got;
    if (!child.ok()) co_return got;
    auto out = child->take_stdout();
    auto ex = co_await asio::this_coro::executor;
    // Sixteen is a bound, not a count. The longest expected run takes six reads: a, b, one
    // time-out, c, d and the end.
    for (int i = 0; i < 16; ++i) {
      // The lambda captures nothing and gets the pipe as a parameter, so its coroutine does not
      // depend on the lambda object. The reference stays valid because each task is joined before
      // the next turn.
      auto one = [](PipeReader& pipe, bool hurried) -> asio::awaitable<std::string> {
        std::string line;
        if (hurried) {
          auto timed = co_await async::with_timeout(pipe.read_line(line, 100), 1ms,
                                                    async::RealClock::instance());
          if (!timed) co_return "(timed out)";
          if (!timed->ok() || **timed == LineRead::kEnd) co_return "(end)";
          co_return line;
        }
        auto r = co_await pipe.read_line(line, 100);
        if (!r.ok() || *r == LineRead::kEnd) co_return "(end)";
        co_return line;
      };
      // The third read races the child's pause; whatever it got is kept.
      auto read = async::spawn(ex, one(*out, i == 2));
      auto line = co_await read.join();
      if (!line || *line == "(end)") break;
      // A timed-out read adds nothing to the list, and its local line is lost with it. The list
      // can still come out as a, b, c, d only if bytes that arrived meanwhile stay with the reader
      // for the next task.
      if (*line != "(timed out)") got.push_back(*line);
    }
    (void)co_await child->wait();
    co_return got;
  }());
  EXPECT_THAT(lines, ::testing::ElementsAre("a", "b", "c", "d"));
}

TEST_P(ChildTest, OverlongLinesAreCutAndTheNextLineIsWhole) {
  // With a cap of 4, "abcdefghij" gives "abcd" as kTruncated; "efghij" and its newline are
  // skipped, so the next read starts at "xy". "abcd" fits exactly and is a whole line, as the
  // newline does not count towards the cap. In the last case 29900 of the 30000 bytes are skipped.
  struct Case {
    const char* script;
    std::size_t cap;
    std::vector<std::pair<LineRead, std::string>> expected;
  } cases[] = {
      {"printf 'abcdefghij\\nxy\\n'", 4, {{LineRead::kTruncated, "abcd"}, {LineRead::kLine, "xy"}}},
      {"printf 'abcd\\n'", 4, {{LineRead::kLine, "abcd"}}},
      // Longer than one read: the skipping goes on across chunks.
      {"head -c 30000 /dev/zero | tr '\\0' a; printf '\\nok'",
       100,
       {{LineRead::kTruncated, std::string(100, 'a')}, {LineRead::kLine, "ok"}}},
  };
  for (const auto& c : cases) {
    auto got = run(rt, [&]() -> asio::awaitable<std::vector<std::pair<LineRead, std::string>>> {
      std::vector<std::pair<LineRead, std::string>> lines;
      auto child = co_await start(sh(c.script).set_stdout(Stdio::piped()));
      if (!child.ok()) co_return lines;
      auto out = child->take_stdout();
      std::string line;
      while (true) {
        auto r = co_await out->read_line(line, c.cap);
        if (!r.ok() || *r == LineRead::kEnd) break;
        // The kind is stored with the text, because "abcd" alone does not tell a cut line from one
        // that just fits.
        lines.emplace_back(*r, line);
      }
      (void)co_await child->wait();
      co_return lines;
    }());
    EXPECT_EQ(got, c.expected) << c.script;
  }
}

TEST_P(ChildTest, OutputCanBeAppendedToAFile) {
  testing::TempDir dir;
  auto log = dir / "out.log";
  // Each child opens the log twice, once per stream, and each descriptor has its own offset.
  // O_APPEND moves every write to the current end, so "err" lands after "one" instead of over it,
  // and the second child adds to what the first one left.
  for (const char* word : {"one", "two"}) {
    auto status = run(rt, [&]() -> asio::awaitable<Result<ExitStatus>> {
      auto child = co_await start(sh(std::string("echo ") + word + "; echo err >&2")
                                      .set_stdout(Stdio::append_to(log))
                                      .set_stderr(Stdio::append_to(log)));
      if (!child.ok()) co_return Err(std::move(child).error());
      co_return co_await child->wait();
    }());
    ASSERT_TRUE(status.ok()) << status.error().full();
  }
  EXPECT_EQ(testing::read_file(log), "one\nerr\ntwo\nerr\n");
  // The file is created with mode 0600, so just the owner's read and write bits may be set.
  EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_P(ChildTest, OnlyTheStandardDescriptorsAreInherited) {
  // A descriptor opened without close-on-exec, as a careless library would.
  int leaky = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are meant to reach the child, so a lower number here would make the check
  // meaningless.
  ASSERT_GE(leaky, 3);
  // The final "exit 0" matters: the last test in the loop is expected to fail, and its status
  // would otherwise be the shell's and make output_of() add "(failed)". The null input gives the
  // child a descriptor 0 whatever the test itself was started with.
  auto text = run(rt, output_of(sh("for fd in 0 1 2 " + std::to_string(leaky) +
                                   "; do [ -e /dev/fd/$fd ] && echo $fd; done; exit 0")
                                    .set_stdin(Stdio::null())));
  ::close(leaky);
  EXPECT_EQ(text, "0\n1\n2\n");
}

// The death signal is tied to the spawning thread: a thread that ends takes the
// child with it.
TEST(ChildDeathSignal, ChildDiesWithTheThreadThatStartedIt) {
  async::Runtime rt(1);
  for (bool with_signal : {true, false}) {
    Command c("sh");
    c.arg("-c").arg("read x; exit 7").set_stdin(Stdio::piped());
    if (with_signal) c.stop_on_parent_death(platform::StopRequest::Kill);
    std::optional<Result<Child>> started;
    // spawn() is called directly on a thread of its own, since start() would run it on a runtime
    // worker that lives on. After join() that thread has ended, and the result can be read without
    // a lock.
    std::thread([&] { started.emplace(spawn(c, rt.get_executor())); }).join();
    ASSERT_TRUE(started->ok()) << started->error().full();
    Child child = std::move(**started);
    auto status = run(rt, [&]() -> asio::awaitable<Result<std::optional<ExitStatus>>> {
      // Without the signal the child must have outlived the thread, so it is fed its line and
      // exits with 7. With it nothing is written, and the input pipe stays open in the handle, so
      // "read x" does not end by itself and SIGKILL has to be what ended the child.
      if (!with_signal) {
        auto in = child.take_stdin();
        auto w = co_await in->write_all("x\n");
        (void)w;
      }
      co_return co_await child.wait_for(20s);
    }());
    ASSERT_TRUE(status.ok()) << status.error().full();
    ASSERT_TRUE(status->has_value()) << "the child outlived its thread's end by far";
    EXPECT_EQ(**status, with_signal ? ExitStatus::killed_by(SIGKILL) : ExitStatus::exited(7));
  }
}

}  // namespace child_test
}  // namespace korvel::platform
