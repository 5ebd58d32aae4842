// Real processes stand in for daemons: a shell that holds the instance lock
// and writes the record as the daemon does, a program started as `korvel …
// __run` with its folders in its environment, and an unrelated session leader.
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
    // A shell under the daemon's name, so that its command line reads
    // `korvel -c … __run`; the trailing `:` keeps it from exec'ing the sleep.
    fs::create_symlink("/bin/sh", dir / "bin" / "korvel");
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
  EXPECT_TRUE(is_folder_daemon(endpoint, holder.pid));

  // A record that names someone else does not make that one the daemon, and
  // the holder is then not known by it either.
  Child bystander{start_program(ProgramStart{.argv = {"/bin/sleep", "300"}})};
  ASSERT_TRUE(write_daemon_instance(endpoint, DaemonInstance{.pid = bystander.pid, .socket = std::nullopt}).ok());
  EXPECT_FALSE(locked_daemon_pid(endpoint));
  EXPECT_FALSE(is_folder_daemon(endpoint, bystander.pid));
}

TEST_F(DaemonProbeTest, ARecordLeftBehindNamesNoDaemon) {
  pid_t gone = -1;
  {
    Child holder{start_lock_holder(), true};
    gone = holder.pid;
  }
  EXPECT_FALSE(locked_daemon_pid(endpoint));
  EXPECT_FALSE(is_folder_daemon(endpoint, gone));

  // The same number reused by an unrelated session leader.
  Child leader{start_program(ProgramStart{.argv = {"/usr/bin/setsid", "/bin/sleep", "300"}})};
  ASSERT_TRUE(wait_for([&] { return ::getsid(leader.pid) == leader.pid; }));
  ASSERT_TRUE(write_daemon_instance(endpoint, DaemonInstance{.pid = leader.pid, .socket = std::nullopt}).ok());
  EXPECT_FALSE(locked_daemon_pid(endpoint));
  EXPECT_FALSE(is_folder_daemon(endpoint, leader.pid));
}

TEST_F(DaemonProbeTest, ADaemonNotYetLockedIsKnownByItsCommandLineAndFolders) {
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "cwd");
  fs::create_symlink(data, dir / "linked-data");
  const std::string korvel = (dir / "bin" / "korvel").string();
  const std::string ours = data.string(), linked = (dir / "linked-data").string(),
                    elsewhere = (dir / "elsewhere").string(), base = dir.path().string();
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> env;
    bool daemon;
  };
  const std::vector<Case> cases = {
      {"environment", {korvel, "-c", "sleep 300; :", "__run"}, {{"KORVEL_DATA_DIR", ours}}, true},
      {"through a link", {korvel, "-c", "sleep 300; :", "__run"},
       {{"KORVEL_DATA_DIR", linked}}, true},
      {"relative to its folder", {korvel, "-c", "cd \"$0\"; sleep 300; :", (dir / "cwd").string(),
       "__run"}, {{"KORVEL_DATA_DIR", "../data"}}, true},
      {"option beats environment", {korvel, "-c", "sleep 300; :", "__run", "--data-dir",
       ours}, {{"KORVEL_DATA_DIR", elsewhere}}, true},
      {"the XDG default", {korvel, "-c", "sleep 300; :", "__run"},
       {{"XDG_DATA_HOME", base}}, true},
      {"other folders", {korvel, "-c", "sleep 300; :", "__run"},
       {{"KORVEL_DATA_DIR", elsewhere}}, false},
      {"not the daemon verb", {korvel, "-c", "sleep 300; :", "status"},
       {{"KORVEL_DATA_DIR", ours}}, false},
      {"not korvel", {"/bin/sh", "-c", "sleep 300; :", "__run"}, {{"KORVEL_DATA_DIR", ours}},
       false},
  };
  // The XDG default is dir/korvel: a link to the data folder.
  fs::create_symlink(data, dir / "korvel");
  for (const Case& c : cases) {
    ProgramStart start{
        .argv = c.argv, .set_env = c.env, .unset_env = {"KORVEL_DATA_DIR", "XDG_DATA_HOME"},
        .own_group = true};
    Child child{start_program(start), true};
    // The environment and arguments are the program's once it runs.
    ASSERT_TRUE(wait_for([&] { return read_file("/proc/" + std::to_string(child.pid) +
                                                "/cmdline").find("sleep") != std::string::npos; }));
    if (c.name == "relative to its folder") {
      ASSERT_TRUE(wait_for([&] {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(child.pid) + "/cwd", ec) == dir / "cwd";
      }));
    }
    EXPECT_EQ(is_folder_daemon(endpoint, child.pid), c.daemon) << c.name;
  }
}

}  // namespace daemon_probe_test
}  // namespace korvel::ipc
