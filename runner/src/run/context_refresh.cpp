#include "run/context_refresh.h"

#include "util/async/timeout.h"
#include "util/log.h"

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

}  // namespace

void set_context_file_refresher(ContextFileRefresher refresher) {
  installed_refresher() = std::move(refresher);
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
