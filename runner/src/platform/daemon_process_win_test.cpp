// The daemon-process helpers against real Windows processes, played by this
// test binary itself.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/daemon_process.h"
#include "testing/support/child_process.h"
#include "testing/support/child_role.h"
#include "testing/support/same_text.h"
#include "testing/support/temp_dir.h"
#include "util/path_text.h"

namespace korvel::platform {
namespace daemon_process_win_test {

// Prints its arguments and one variable, then runs until it is ended.
int detached_role(const std::vector<std::string>& args) {
  const char* value = std::getenv("KORVEL_TEST_DETACHED");
  std::printf("args:");
  for (const auto& a : args) std::printf("[%s]", a.c_str());
  std::printf("\nenv:%s\n", value ? value : "(unset)");
  std::fflush(stdout);
  ::Sleep(120'000);
  return 0;
}

// Starts the detached role once told to on its input, prints its id and exits.
int starter_role(const std::vector<std::string>& args) {
  char go[16];
  if (!std::fgets(go, sizeof go, stdin)) return 2;
  DetachedCommand c;
  c.program = korvel::testing::own_executable();
  c.args = korvel::testing::child_role_args("detached", {});
  c.log_file = util::path_from_utf8(args.at(0));
  auto pid = spawn_detached(c);
  if (!pid.ok()) return 3;
  std::printf("%d\n", static_cast<int>(*pid));
  std::fflush(stdout);
  return 0;
}

const bool registered = korvel::testing::register_child_role("detached", detached_role) &&
                        korvel::testing::register_child_role("starter", starter_role);

std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The process's handle, to wait on it by its end (bounded only against a fault).
struct Watched {
  explicit Watched(pid_t pid) : h(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid))) {}
  ~Watched() {
    if (h) ::CloseHandle(h);
  }
  bool ends() const { return h && ::WaitForSingleObject(h, 30'000) == WAIT_OBJECT_0; }
  HANDLE h;
};

// Waits (bounded against a fault) until `file` holds `lines` line ends.
bool wait_for_lines(const std::filesystem::path& file, std::size_t lines) {
  for (int i = 0; i < 3000; ++i) {
    auto text = read_all(file);
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return true;
    ::Sleep(10);
  }
  return false;
}

TEST(DaemonProcessWin, CurrentExecutableIsThisProgram) {
  auto exe = current_executable();
  ASSERT_TRUE(exe.ok()) << exe.error().full();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_TRUE(std::filesystem::equivalent(*exe, korvel::testing::own_executable()));
  auto image = process_image(static_cast<pid_t>(::GetCurrentProcessId()), *exe);
  ASSERT_TRUE(image.ok()) << image.error().full();
  EXPECT_TRUE(image->is_file);
}

TEST(DaemonProcessWin, ADetachedProgramRunsWithItsLogAndIsKilledByItsId) {
  korvel::testing::TempDir dir;
  const auto log = dir.path() / "daemon.log";
  { std::ofstream(log, std::ios::binary) << "before\n"; }
  DetachedCommand c;
  c.program = korvel::testing::own_executable();
  c.args = korvel::testing::child_role_args("detached", {"two words", "q\"uote", "é"});
  c.env = {{"KORVEL_TEST_DETACHED", "set ✓"}};
  c.log_file = log;
  auto pid = spawn_detached(c);
  ASSERT_TRUE(pid.ok()) << pid.error().full();
  Watched watched(*pid);
  ASSERT_TRUE(wait_for_lines(log, 3)) << korvel::testing::excerpt_at(read_all(log), 0, 512);
  EXPECT_TRUE(korvel::testing::same_text(read_all(log), "before\nargs:[two words][q\"uote][é]\nenv:set ✓\n"));
  EXPECT_TRUE(process_running(*pid));
  EXPECT_TRUE(session_leader_running(*pid));
  auto image = process_image(*pid, korvel::testing::own_executable());
  ASSERT_TRUE(image.ok()) << image.error().full();
  EXPECT_TRUE(image->is_file);

  // Asking to stop does nothing on Windows; a kill ends it.
  EXPECT_TRUE(stop_process_group(*pid, StopRequest::Terminate).ok());
  EXPECT_TRUE(process_running(*pid));
  EXPECT_TRUE(stop_process_group(*pid, StopRequest::Kill).ok());
  EXPECT_TRUE(watched.ends());
  EXPECT_FALSE(process_running(*pid));
  DWORD code = 0;
  ::GetExitCodeProcess(watched.h, &code);
  EXPECT_EQ(code, 1u);
  // A process that is gone needs no stopping.
  EXPECT_TRUE(stop_process_group(*pid, StopRequest::Kill).ok());
}

TEST(DaemonProcessWin, ADetachedProgramLeavesTheJobOfItsStarter) {
  korvel::testing::TempDir dir;
  const auto log = dir.path() / "daemon.log";
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(job, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  ASSERT_TRUE(
      ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits));
  korvel::testing::ChildStart start{
      korvel::testing::own_executable(),
      korvel::testing::child_role_args("starter", {util::path_to_utf8(log)})};
  start.keep_stdin_open = true;
  auto starter = korvel::testing::Child::start(start);
  HANDLE starter_handle =
      ::OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, starter.pid());
  ASSERT_NE(starter_handle, nullptr);
  ASSERT_TRUE(::AssignProcessToJobObject(job, starter_handle));
  ::CloseHandle(starter_handle);
  starter.write_stdin("go\n");
  const std::string line = starter.read_line();
  ASSERT_FALSE(line.empty());
  const pid_t pid = static_cast<pid_t>(std::stol(line));
  Watched watched(pid);
  EXPECT_EQ(starter.wait().exit_code, 0u);
  ASSERT_TRUE(wait_for_lines(log, 2));
  // The job's end kills what is still in it: not the detached program.
  ::CloseHandle(job);
  EXPECT_TRUE(process_running(pid));
  EXPECT_TRUE(stop_process_group(pid, StopRequest::Kill).ok());
  EXPECT_TRUE(watched.ends());
}

}  // namespace daemon_process_win_test
}  // namespace korvel::platform
