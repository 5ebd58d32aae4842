#include "testing/support/program_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/temp_dir.h"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;

// The exit status, or -1 when the program has not ended within `bound` (it is
// then killed).
int exit_within(pid_t pid, std::chrono::seconds bound) {
  for (auto until = std::chrono::steady_clock::now() + bound;
       std::chrono::steady_clock::now() < until;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    std::this_thread::sleep_for(1ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

TEST(ProgramStart, TheProgramGetsItsEnvironmentStreamsAndGroup) {
  TempDir dir;
  write_file(dir / "in.txt", "from the file\n");
  ::setenv("KORVEL_TEST_KEPT", "kept", 1);
  ::setenv("KORVEL_TEST_GONE", "should not be seen", 1);
  const pid_t pid = start_program({
      .argv = {"sh", "-c",
               "read line; printf '%s|%s|%s|%s|%s' \"$line\" \"$KORVEL_TEST_KEPT\" "
               "\"${KORVEL_TEST_GONE-unset}\" \"$KORVEL_TEST_NEW\" \"$(ps -o pgid= $$ | tr -d ' ')\"; "
               "echo to-err >&2"},
      .set_env = {{"KORVEL_TEST_NEW", "first"}, {"KORVEL_TEST_NEW", "second"}},
      .unset_env = {"KORVEL_TEST_GONE"},
      .stdin_file = dir / "in.txt",
      .stdout_file = dir / "out.txt",
      .stderr_file = dir / "err.txt",
      .own_group = true,
  });
  ::unsetenv("KORVEL_TEST_KEPT");
  ::unsetenv("KORVEL_TEST_GONE");
  ASSERT_EQ(exit_within(pid, 30s), 0);
  EXPECT_EQ(read_file(dir / "out.txt"),
            "from the file|kept|unset|second|" + std::to_string(pid));
  EXPECT_EQ(read_file(dir / "err.txt"), "to-err\n");
}

TEST(ProgramStart, WhatCannotStartIsAnErrorInTheTest) {
  TempDir dir;
  struct Case {
    const char* what;
    ProgramStart start;
  } cases[] = {
      {"a name not on PATH", {.argv = {"korvel-no-such-program"}}},
      {"a path that is not there", {.argv = {(dir / "missing").string()}}},
      {"a standard input that cannot be opened",
       {.argv = {"true"}, .stdin_file = dir / "no-such-input"}},
      {"no program at all", {}},
  };
  for (const auto& c : cases) EXPECT_THROW(start_program(c.start), std::runtime_error) << c.what;
}

// A forked copy of the test holds every lock the test's other threads held
// at the fork, the allocator's among them: under ASan, a copy that allocated
// before running the program stopped about once in 300 starts beside busy
// threads. So no copy of the test may run at all; fork runs the atfork child
// handlers in every copy it makes.
int copies_pipe = -1;
void count_copy() { (void)!::write(copies_pipe, "c", 1); }

TEST(ProgramStart, NoCopyOfTheTestRunsBeforeTheProgram) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  copies_pipe = fds[1];
  static const int registered = ::pthread_atfork(nullptr, nullptr, count_copy);
  ASSERT_EQ(registered, 0);
  TempDir dir;
  for (const ProgramStart& start :
       {ProgramStart{.argv = {"true"}},
        ProgramStart{.argv = {"true"},
                     .set_env = {{"KORVEL_TEST_VALUE", "x"}},
                     .unset_env = {"HOME"},
                     .stdin_file = "/dev/null",
                     .stdout_file = dir / "out",
                     .own_group = true}})
    EXPECT_EQ(exit_within(start_program(start), 30s), 0);
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), -1) << "a forked copy of the test ran";
  copies_pipe = -1;
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace korvel::testing
