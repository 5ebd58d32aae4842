// The refresh of a run's workspace context file (.korvel/context.md), so the
// agent reads which workspace and project it works for.
// The writer lives with the command-line tool (it needs the REST client of the
// user API); the program installs it at start-up, and until then a refresh
// does nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "config/config.h"
#include "state/run_context.h"
#include "util/result.h"
#include "workspace/config_record.h"

namespace korvel::run {

// Writes the context file of `workspace` for the project `project_slug`, with
// the cloud address and credential of `config` and the runner's workspace
// (`workspace_slug`, else the configuration's).
using ContextFileRefresher = std::function<boost::asio::awaitable<Status>(
    std::filesystem::path workspace, std::string project_slug,
    std::optional<std::string> workspace_slug, config::Config config)>;
void set_context_file_refresher(ContextFileRefresher refresher);

// A refresh that takes longer is given up: the run must not wait on it.
inline constexpr std::chrono::seconds kContextRefreshLimit{10};

// For a runner with a project: refreshes the file, bounded by the limit. A
// failure is logged at debug level and the run goes on; never fails.
boost::asio::awaitable<void> refresh_context_file(const std::filesystem::path& workspace,
                                                  const state::RunContext& ctx);

// The folder of the file, ignored by git in every checkout of the workspace's
// repository; a checkout that is no git repository is left alone.
// The line the pools record as the daemon's own in a clone's info/exclude.
inline constexpr std::string_view kContextDirPattern = workspace::kDaemonExcludeLine;

// For a runner with a project: first keeps the file's folder out of git (so
// the accept's probe and a salvage never see it), then refreshes the file in
// a task of its own on `executor`, beside the agent's start: the run never
// waits for the lookup.
boost::asio::awaitable<void> start_context_refresh(boost::asio::any_io_executor executor,
                                                   std::filesystem::path workspace,
                                                   const state::RunContext& ctx);

}  // namespace korvel::run
