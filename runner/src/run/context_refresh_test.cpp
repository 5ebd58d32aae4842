// The run task's context-file refresh: who is asked, with what, and that a
// refresh that fails or hangs never holds the run.
#include "run/context_refresh.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/async/async.h"
#include "util/async/test_helpers.h"

namespace korvel::run {
namespace context_refresh_t {

using namespace std::chrono_literals;

struct Seen {
  int calls = 0;
  std::filesystem::path workspace;
  std::string project;
  std::optional<std::string> workspace_slug;
};

class ContextRefresh : public ::testing::Test {
 protected:
  void TearDown() override { set_context_file_refresher(nullptr); }
  async::Runtime rt{1};
};

TEST_F(ContextRefresh, AsksWithTheRunnersProjectAndWorkspaceOnlyWhenItHasAProject) {
  auto seen = std::make_shared<Seen>();
  set_context_file_refresher([seen](std::filesystem::path ws, std::string project,
                                    std::optional<std::string> slug,
                                    config::Config) -> boost::asio::awaitable<Status> {
    ++seen->calls;
    seen->workspace = std::move(ws);
    seen->project = std::move(project);
    seen->workspace_slug = std::move(slug);
    co_return Err(Error("cloud unreachable"));  // logged, never fatal
  });
  state::RunContext ctx;
  async::test::run(rt, refresh_context_file("/tmp/desk", ctx));
  EXPECT_EQ(seen->calls, 0) << "no project_slug: nothing to do";
  ctx.runner.project_slug = "ENG";
  ctx.runner.workspace_slug = "acme";
  async::test::run(rt, refresh_context_file("/tmp/desk", ctx));
  EXPECT_EQ(seen->calls, 1);
  EXPECT_EQ(seen->workspace, "/tmp/desk");
  EXPECT_EQ(seen->project, "ENG");
  EXPECT_EQ(seen->workspace_slug, "acme");
}

TEST_F(ContextRefresh, AHangingRefreshIsGivenUp) {
  async::ManualClock clock;
  async::ScopedClock scope(clock);
  // Sleeps on the real clock: only the refresh's own bound can end the wait.
  set_context_file_refresher([](std::filesystem::path, std::string, std::optional<std::string>,
                                config::Config) -> boost::asio::awaitable<Status> {
    co_await async::sleep_for(std::chrono::hours(1), async::RealClock::instance());
    co_return Status();
  });
  state::RunContext ctx;
  ctx.runner.project_slug = "ENG";
  std::thread stepper([&] {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(kContextRefreshLimit);
  });
  async::test::run(rt, refresh_context_file("/tmp/desk", ctx));
  stepper.join();
}

}  // namespace context_refresh_t
}  // namespace korvel::run
