#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/coro_test_util.h"
#include "testing/support/temp_dir.h"

namespace korvel::platform {
namespace file_lock_test {

namespace fs = std::filesystem;
using korvel::testing::read_file;
using korvel::testing::TempDir;
using korvel::testing::write_file;

FileLock open_lock(const fs::path& p) {
  auto l = FileLock::open(p);
  EXPECT_TRUE(l.ok()) << l.error().full();
  return std::move(*l);
}

TEST(FileLock, TryLockSeesAnotherHolderInTheSameProcess) {
  TempDir dir;
  fs::path path = dir / ".config.lock";
  write_file(path, "left alone");
  FileLock a = open_lock(path);
  FileLock b = open_lock(path);

  ASSERT_TRUE(a.lock().ok());
  EXPECT_TRUE(a.held());
  auto r = b.try_lock();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_FALSE(b.held());

  a.unlock();
  r = b.try_lock();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);

  // Destroying the holder releases the lock too.
  { FileLock moved = std::move(b); }
  r = a.try_lock();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(read_file(path), "left alone");
}

TEST(FileLock, OpenFailsWithTheOsError) {
  TempDir dir;
  auto l = FileLock::open(dir / "missing" / ".config.lock");
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), "No such file or directory (os error 2)");
}

// Each holder checks nobody else is inside; the flag is atomic so only the
// lock, not the flag, provides the exclusion being tested.
TEST(FileLock, ThreadsExcludeEachOther) {
  TempDir dir;
  fs::path path = dir / ".config.lock";
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      FileLock lock = open_lock(path);
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(lock.lock().ok());
        if (inside.exchange(true)) ++overlaps;
        std::this_thread::yield();
        inside = false;
        lock.unlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
}

// Two processes increment a counter file under the lock: without exclusion
// some increments would be lost.
TEST(FileLock, ProcessesExcludeEachOther) {
  TempDir dir;
  fs::path path = dir / ".config.lock";
  fs::path counter = dir / "counter";
  write_file(counter, "0");
  constexpr int kRounds = 300;

  auto bump = [&] {
    FileLock lock = open_lock(path);
    for (int i = 0; i < kRounds; ++i) {
      if (!lock.lock().ok()) return false;
      int n = std::stoi(read_file(counter));
      write_file(counter, std::to_string(n + 1));
      lock.unlock();
    }
    return true;
  };

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(bump() ? 0 : 1);
  EXPECT_TRUE(bump());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(counter), std::to_string(2 * kRounds));
}

TEST(FileLock, HolderInAnotherProcessBlocksUntilItExits) {
  TempDir dir;
  fs::path path = dir / ".config.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FileLock lock = open_lock(path);
    if (!lock.lock().ok()) ::_exit(1);
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    // Die holding the lock: the system releases it.
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  FileLock lock = open_lock(path);
  ASSERT_TRUE(lock.lock().ok());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(FileLock, AsyncLockWaitsForTheHolderWithoutBlockingTheLoop) {
  TempDir dir;
  fs::path path = dir / ".config.lock";
  FileLock holder = open_lock(path);
  ASSERT_TRUE(holder.lock().ok());

  // One event-loop thread: if async_lock blocked it, the release below (posted
  // to the same loop) could never run.
  testing::CoroRunner runner(1);
  FileLock waiter = open_lock(path);
  std::atomic<bool> acquired{false};
  auto wait = [&]() -> boost::asio::awaitable<Status> {
    Status st = co_await async_lock(waiter);
    acquired = st.ok();
    co_return st;
  };
  auto done = runner.spawn(wait());
  auto release = [&]() -> boost::asio::awaitable<bool> {
    bool early = acquired.load();
    holder.unlock();
    co_return early;
  };
  auto released = runner.spawn(release());
  EXPECT_FALSE(released.get()) << "the waiter got the lock while it was held";
  auto st = done.get();
  ASSERT_TRUE(st.ok()) << st.error().full();
  EXPECT_TRUE(waiter.held());
}

TEST(FileLock, CancelledAsyncLockLeavesTheLockUntaken) {
  TempDir dir;
  fs::path path = dir / ".config.lock";
  FileLock holder = open_lock(path);
  ASSERT_TRUE(holder.lock().ok());
  FileLock waiter = open_lock(path);

  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  std::optional<Status> result;
  std::exception_ptr thrown;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<bool> {
        result = co_await async_lock(waiter);
        co_return true;
      },
      boost::asio::bind_cancellation_slot(cancel.slot(),
                                          [&](std::exception_ptr e, bool) { thrown = e; }));
  // Cancel from the loop itself, once the wait has found the lock busy and is
  // sleeping between tries (on one thread it can be nowhere else).
  boost::asio::steady_timer later(io, std::chrono::milliseconds(20));
  later.async_wait(
      [&](boost::system::error_code) { cancel.emit(boost::asio::cancellation_type::terminal); });
  io.run();
  // It unwinds, as the runtime's waits do, instead of returning an error.
  EXPECT_FALSE(result.has_value());
  ASSERT_TRUE(thrown);
  try {
    std::rethrow_exception(thrown);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
  EXPECT_FALSE(waiter.held());
  // The holder still has it.
  auto r = waiter.try_lock();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

}  // namespace file_lock_test
}  // namespace korvel::platform
