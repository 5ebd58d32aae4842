#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/daemon_process.h"
#include "platform/file_lock.h"
#include "testing/support/child_role.h"
#include "testing/support/temp_dir.h"

namespace korvel::platform {
namespace daemon_process_posix_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// args: a lock file and a release file. Takes the lock, and leaves its main
// thread at once while a second thread holds on until the release file
// appears, then ends the process: its leader is a zombie meanwhile, the
// process and its lock are not gone.
int leader_leaves_first(const std::vector<std::string>& args) {
  static auto lock = FileLock::open(args.at(0));
  if (!lock.ok() || !lock->try_lock().value_or(false)) return 3;
  static const std::string release = args.at(1);
  static std::thread holder([] {
    std::error_code ec;
    while (!fs::exists(release, ec)) std::this_thread::sleep_for(10ms);
    ::_exit(0);
  });
  ::pthread_exit(nullptr);
}

const bool kRoles = korvel::testing::register_child_role("leader-leaves-first", leader_leaves_first);

char stat_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// Polls `done` for up to 20 s.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

// A stop that took the zombie leader for the end of the process would start
// the next daemon while the old one still holds the folders' lock.
TEST(DaemonProcess, AProcessWhoseLeaderThreadExitedRunsUntilItsLastThreadIsGone) {
  korvel::testing::TempDir dir;
  const fs::path lock_file = dir / "instance.lock";
  const fs::path release = dir / "release";
  DetachedCommand command;
  command.program = *current_executable();
  command.args = korvel::testing::child_role_args("leader-leaves-first",
                                                  {lock_file.string(), release.string()});
  command.log_file = dir / "child.log";
  auto started = spawn_detached_identified(command);
  ASSERT_TRUE(started.ok()) << started.error().full();
  const ProcessIdentity who = *started;
  auto lock = FileLock::open(lock_file);
  ASSERT_TRUE(lock.ok());
  // Taken by the child, its leader gone: what the kernel shows of a process
  // on its way out.
  ASSERT_TRUE(eventually([&] { return stat_state(who.pid) == 'Z'; }))
      << "state " << stat_state(who.pid);
  ASSERT_EQ(lock->try_lock().value_or(true), false) << "the child did not take the lock";

  EXPECT_TRUE(identity_running(who));
  korvel::testing::write_file(release, "");
  EXPECT_TRUE(eventually([&] { return !identity_running(who); }));
  EXPECT_TRUE(lock->try_lock().value_or(false)) << "the lock outlived the process";
}

}  // namespace daemon_process_posix_test
}  // namespace korvel::platform
