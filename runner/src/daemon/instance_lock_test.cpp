#include "daemon/instance_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ipc/endpoint.h"
#include "platform/file_lock.h"
#include "platform/identity.h"
#include "testing/support/temp_dir.h"

namespace korvel::daemon {
namespace {

using namespace std::chrono_literals;

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(endpoint_.parent_path()); }
  Result<InstanceLock> take(std::chrono::milliseconds patience = kInstanceLockPatience) const {
    return take_instance_lock(endpoint_, ipc::ipc_socket_file(endpoint_), patience);
  }
  platform::FileLock held_lock() const {
    auto lock = platform::FileLock::open(ipc::ipc_instance_lock_file(endpoint_));
    EXPECT_TRUE(lock.ok());
    EXPECT_TRUE(*lock->try_lock());
    return std::move(lock).value();
  }
  korvel::testing::TempDir dir_;
  std::filesystem::path endpoint_ = dir_ / "data" / "runtime" / "korvel.sock";
};

// A client that asks whether a daemon runs may hold the lock a moment (the
// Windows probe takes it): starts beside a loop of such probes are never
// refused, and each start is the folders' daemon until it lets go.
TEST_F(InstanceLockTest, StartsBesideAProbeLoopAreNeverRefused) {
  std::atomic<bool> stop = false;
  std::atomic<int> probes = 0;
  std::thread prober([&] {
    auto lock = platform::FileLock::open(ipc::ipc_instance_lock_file(endpoint_));
    ASSERT_TRUE(lock.ok());
    while (!stop) {
      Result<bool> taken = lock->try_lock();
      if (taken.ok() && *taken) lock->unlock();
      ++probes;
    }
  });
  for (int i = 0; i < 20; ++i) {
    while (probes.load() < (i + 1) * 10) std::this_thread::yield();
    Result<InstanceLock> taken = take();
    ASSERT_TRUE(taken.ok()) << "start " << i << ": " << taken.error().full();
    EXPECT_EQ(ipc::read_daemon_instance(endpoint_).pid, platform::current_process_id());
  }
  stop = true;
  prober.join();
}

// A lock let go within the patience is taken; the record then names us.
TEST_F(InstanceLockTest, ALockLetGoWhileTryingIsTaken) {
  platform::FileLock other = held_lock();
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    other.unlock();
  });
  Result<InstanceLock> taken = take(60s);
  release.join();
  ASSERT_TRUE(taken.ok()) << taken.error().full();
  EXPECT_EQ(ipc::read_daemon_instance(endpoint_).pid, platform::current_process_id());
}

// A refusal names a pid only when that process holds the lock and the
// record names it; a record left by a daemon that is gone (its pid free, or
// another program's by now) names nobody.
TEST_F(InstanceLockTest, ARefusalNamesOnlyAPidThatHoldsTheLock) {
  struct Case {
    const char* what;
    long recorded;
    std::string says;
  };
  const std::string self = std::to_string(platform::current_process_id());
  std::vector<Case> cases = {
      // Odd and past every pid limit: no process has it.
      {"a record of a pid that does not run", 2147483641, "another korvel daemon (starting)"},
  };
#ifndef _WIN32
  // Linux reads who holds the lock; Windows names only a process that runs
  // korvel itself, which this test program is not.
  cases.push_back({"the holder's own record", platform::current_process_id(),
                   "another korvel daemon (pid " + self + ")"});
#endif
  cases.push_back({"a record naming a process that runs but does not hold the lock",
                   platform::current_process_id() == 1 ? 2 : 1,
                   "another korvel daemon (starting)"});
  platform::FileLock other = held_lock();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ipc::DaemonInstance record;
    record.pid = c.recorded;
    ASSERT_TRUE(ipc::write_daemon_instance(endpoint_, record).ok());
    Result<InstanceLock> refused = take(0ms);
    ASSERT_FALSE(refused.ok());
    const std::string text = refused.error().full();
    EXPECT_NE(text.find(c.says + " already serves these folders ("), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace korvel::daemon
