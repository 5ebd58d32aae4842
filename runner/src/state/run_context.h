// What a run task gets from the runner loop for one accepted assignment: the
// runner's folder, configuration and shared handles, the run's cancellation
// token, the work directory's pool when there is one, and the outbound sender.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "state/approval_router_handle.h"
#include "state/outbound_sender.h"
#include "state/shared_state.h"
#include "util/async/cancellation_token.h"
#include "util/result.h"
#include "util/uuid.h"
#include "workspace/pool.h"

namespace korvel::state {

struct RunContext {
  std::filesystem::path runner_dir;  // history files and the runs index
  config::Config config;             // the whole configuration
  config::RunnerConfig runner;
  DaemonSharedState state;
  std::shared_ptr<ApprovalRouterHandle> approval_router;
  // Cancelled when the cloud cancels this run or removes the runner.
  async::CancellationToken cancel;
  std::optional<workspace::WorktreePool> pool;
  OutboundSender outbound;
};

// The assignment's inputs of one run (its repo_ref, work_item_id, deadline and
// approval_policy_overrides do not reach the run).
struct RunRequest {
  std::string prompt;
  std::optional<std::string> repo_url;
  std::optional<std::string> work_branch;  // the assignment's git_work_branch
  std::optional<std::string> model;        // the assignment's expected_codex_model
  util::Uuid run_id;
};

// Runs one admitted run to its end and reports every ordinary outcome to the
// cloud itself; the error is one that escaped the run's own handling. The
// daemon is given this at start-up (the run library's run_assigned).
using RunExecutor = std::function<boost::asio::awaitable<Status>(
    RunRequest request, std::shared_ptr<const RunContext> context)>;

}  // namespace korvel::state
