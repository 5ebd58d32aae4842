#include "run/context_refresh.h"

#include "util/async/async.h"
#include "util/async/timeout.h"
#include "util/log.h"
#include "workspace/git.h"

namespace korvel::run {
namespace {

constexpr std::string_view kRefreshTarget = "korvel::run::task";

ContextFileRefresher& installed_refresher() {
  static ContextFileRefresher refresher;
  return refresher;
}

void log_skipped(const std::string& error) {
  util::log::debug(kRefreshTarget, "skipping .korvel/context.md refresh after workspace resolution",
                   {{"error", error}});
}


async::awaitable<void> await_refresh(async::awaitable<Status> refresh) {
  auto done = co_await async::with_timeout(std::move(refresh), kContextRefreshLimit);
  if (!done) {
    log_skipped("timed out");
  } else if (!done->ok()) {
    log_skipped(done->error().full());
  }
}

}  // namespace

void set_context_file_refresher(ContextFileRefresher refresher) {
  installed_refresher() = std::move(refresher);
}

boost::asio::awaitable<void> start_context_refresh(boost::asio::any_io_executor executor,
                                                   std::filesystem::path workspace,
                                                   const state::RunContext& ctx) {
  if (!ctx.runner.project_slug || !installed_refresher()) co_return;
  if (workspace::is_git_checkout(workspace)) {
    Status excluded =
        co_await workspace::exclude_in_repository(workspace, std::string(kContextDirPattern));
    if (!excluded.ok()) {
      util::log::warn(kRefreshTarget, "could not keep .korvel/ out of git",
                      {{"error", excluded.error()}});
    }
  }
  // The refresher's arguments are copied now: the task outlives this frame.
  auto refresh = installed_refresher()(workspace, *ctx.runner.project_slug,
                                       ctx.runner.workspace_slug, ctx.config);
  async::spawn(executor, await_refresh(std::move(refresh)));
}

boost::asio::awaitable<void> refresh_context_file(const std::filesystem::path& workspace,
                                                  const state::RunContext& ctx) {
  if (!ctx.runner.project_slug || !installed_refresher()) co_return;
  auto refresh = installed_refresher()(workspace, *ctx.runner.project_slug,
                                       ctx.runner.workspace_slug, ctx.config);
  auto done = co_await async::with_timeout(std::move(refresh), kContextRefreshLimit);
  if (!done) {
    log_skipped("timed out");
  } else if (!done->ok()) {
    log_skipped(done->error().full());
  }
}

}  // namespace korvel::run
