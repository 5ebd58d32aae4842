// Real processes stand in for daemons: a shell that holds the instance lock
// and writes the record as the daemon does, and an unrelated session leader.
#include "ipc/daemon_probe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ipc/endpoint.h"
#include "testing/support/program_start.h"
#include "testing/support/temp_dir.h"

namespace korvel::ipc {
namespace daemon_probe_test {

namespace fs = std::filesystem;
using korvel::testing::ProgramStart;
using korvel::testing::read_file;
using korvel::testing::start_program;

// Ends and reaps a process the test started. A shell's `sleep` is a child of
// its own that holds the test's output (and the lock's descriptor): a shell
// started as a group leader is ended with its group, or ctest waits out the
// sleep.
struct Child {
  pid_t pid = -1;
  bool group = false;
  ~Child() {
    if (pid <= 0) return;
    ::kill(group ? -pid : pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

class DaemonProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(runtime);
    fs::create_directories(dir / "bin");
  }

  bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // A shell that takes the lock on a descriptor of its own (through flock(1),
  // as a helper would) and records `recorded` (its own pid when empty).
  pid_t start_lock_holder(const std::string& recorded = "$$") {
    const fs::path ready = dir / ("ready-" + std::to_string(++started));
    std::string script = "exec 9>\"" + ipc_instance_lock_file(endpoint).string() +
                         "\"; flock -x 9; echo \"pid=" + recorded + "\" > \"" +
                         ipc_instance_file(endpoint).string() + "\"; touch \"" + ready.string() +
                         "\"; sleep 300; :";
    pid_t pid = start_program(ProgramStart{.argv = {"/bin/sh", "-c", script}, .own_group = true});
    EXPECT_TRUE(wait_for([&] { return fs::exists(ready); }));
    return pid;
  }

  korvel::testing::TempDir dir;
  fs::path data = dir / "data";
  fs::path runtime = data / "runtime";
  fs::path endpoint = runtime / "korvel.sock";
  int started = 0;
};

TEST_F(DaemonProbeTest, TheLockHolderThatTheRecordNamesIsTheDaemon) {
  Child holder{start_lock_holder(), true};
  EXPECT_EQ(locked_daemon_pid(endpoint), holder.pid);

  // A record that names someone else does not make that one the daemon, and
  // the holder is then not known by it either.
  Child bystander{start_program(ProgramStart{.argv = {"/bin/sleep", "300"}})};
  ASSERT_TRUE(write_daemon_instance(endpoint, DaemonInstance{.pid = bystander.pid, .socket = std::nullopt}).ok());
  EXPECT_FALSE(locked_daemon_pid(endpoint));
}

TEST_F(DaemonProbeTest, ARecordLeftBehindNamesNoDaemon) {
  { Child holder{start_lock_holder(), true}; }
  EXPECT_FALSE(locked_daemon_pid(endpoint));

  // The same number reused by an unrelated session leader.
  Child leader{start_program(ProgramStart{.argv = {"/usr/bin/setsid", "/bin/sleep", "300"}})};
  ASSERT_TRUE(wait_for([&] { return ::getsid(leader.pid) == leader.pid; }));
  ASSERT_TRUE(write_daemon_instance(endpoint, DaemonInstance{.pid = leader.pid, .socket = std::nullopt}).ok());
  EXPECT_FALSE(locked_daemon_pid(endpoint));
}

}  // namespace daemon_probe_test
}  // namespace korvel::ipc
