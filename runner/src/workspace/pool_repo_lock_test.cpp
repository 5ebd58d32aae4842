#include <gtest/gtest.h>

#include <atomic>

#include "testing/support/temp_dir.h"
#include "util/async/async.h"
#include "util/async/test_helpers.h"
#include "workspace/git.h"
#include "workspace/workspace_test_support.h"

namespace korvel::workspace {
namespace {
namespace pool_repo_lock_t {

namespace fs = std::filesystem;

async::awaitable<void> add_desk(fs::path canonical, fs::path desk, std::shared_ptr<int> failures) {
  auto r = co_await git_worktree_add(canonical, desk);
  if (!r.ok()) ++*failures;
}

async::awaitable<void> hold_then_flag(fs::path canonical, std::shared_ptr<std::atomic<bool>> got) {
  auto guard = co_await lock_repository(canonical);
  got->store(true);
}

TEST(RepositoryLock, ParallelWorktreeAddsOfOneRepositoryAllSucceed) {
  korvel::testing::TempDir tmp;
  test::make_origin_and_clone(tmp.path());
  async::Runtime rt(4);
  auto failures = std::make_shared<int>(0);
  auto body = [](fs::path clone, fs::path pool,
                 std::shared_ptr<int> failures) -> async::awaitable<void> {
    std::vector<async::TaskHandle<void>> tasks;
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 1; i <= 6; ++i) {
      tasks.push_back(
          async::spawn(ex, add_desk(clone, pool / ("wt-" + std::to_string(i)), failures)));
    }
    for (auto& t : tasks) co_await t.join();
  };
  async::test::run(rt, body(tmp.path() / "clone", tmp.path() / "pool", failures));
  EXPECT_EQ(*failures, 0);
  for (int i = 1; i <= 6; ++i) {
    EXPECT_TRUE(is_git_checkout(tmp.path() / "pool" / ("wt-" + std::to_string(i)))) << i;
  }
}

TEST(RepositoryLock, TwoSpellingsOfOnePathShareTheLock) {
  korvel::testing::TempDir tmp;
  fs::create_directories(tmp.path() / "repo");
  async::Runtime rt(2);
  auto got = std::make_shared<std::atomic<bool>>(false);
  auto body = [](fs::path repo, std::shared_ptr<std::atomic<bool>> got) -> async::awaitable<void> {
    auto guard = co_await lock_repository(repo);
    auto ex = co_await boost::asio::this_coro::executor;
    auto other = async::spawn(ex, hold_then_flag(repo / "." / ".." / "repo", got));
    co_await async::test::settle();
    EXPECT_FALSE(got->load());
    guard.unlock();
    co_await other.join();
    EXPECT_TRUE(got->load());
  };
  async::test::run(rt, body(tmp.path() / "repo", got));
}

}  // namespace pool_repo_lock_t
}  // namespace
}  // namespace korvel::workspace
