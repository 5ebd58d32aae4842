// Keeping other parts in step with the configuration: the workspace context
// file an agent reads (.korvel/context.md), and the activation of a runner
// that was just written into config.toml by a running daemon.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <string>

#include "cloud/api_error.h"
#include "cloud/rows.h"
#include "config/paths.h"
#include "util/result.h"

namespace korvel::cli {

// The writer of .korvel/context.md under a workspace directory for a workspace
// slug and its project. The context command installs it (install_handlers);
// until then it fails with "the workspace context writer is not available in
// this build".
using ContextFileWriter =
    std::function<Status(const std::filesystem::path& workspace_dir,
                         const std::string& workspace_slug, const cloud::ProjectRow& project)>;
void set_context_file_writer(ContextFileWriter writer);

// Resolves the REST settings and the project (an identifier in any case, or
// an id), then writes the file. Each failure is an ApiError; the file is left
// as it was when a step before the write fails.
boost::asio::awaitable<cloud::ApiResult<void>> write_run_context_file(
    config::Paths paths, std::filesystem::path workspace_dir, std::string project_reference);

// Asks a running daemon to start the runner `name`: success when no daemon
// listens; "timed out activating managed runner" after 10 s without a reply;
// "activating managed runner: {message}" when the daemon refuses;
// "unexpected managed runner activation response" for any other reply.
boost::asio::awaitable<Status> activate_managed_runner(config::Paths paths, std::string name);

}  // namespace korvel::cli
