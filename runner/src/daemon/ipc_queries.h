// The IPC query methods over the runners' own records: their runs indexes and
// history files, and their approval routers.
//
// Each takes the candidate runners of the request (the one it names, or every
// registered one) and whether the request named one. Without a name, one
// runner whose runs index cannot be read is skipped with a warning, so it
// does not hide the runs of the others; a named runner's unreadable index
// fails the request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/approval.h"
#include "ipc/run_summary.h"
#include "ipc/server.h"
#include "state/approval_router_handle.h"
#include "util/result.h"
#include "util/uuid.h"

namespace korvel::daemon {

// One registered runner as the query methods see it.
struct QueryRunner {
  std::string name;
  std::filesystem::path data_dir;                             // holds history/
  std::shared_ptr<const state::ApprovalRouterHandle> router;  // shared with the runner; may be null
};

// runs_list: each runner's newest `limit` runs, merged, newest first, cut to
// `limit`.
boost::asio::awaitable<Result<std::vector<ipc::RunSummary>>> list_runs(
    std::vector<QueryRunner> candidates, bool named, std::uint64_t limit);

// runs_get: the summary from the first runner whose index holds the run, and
// the entries of its history file (none when the file is missing), each as
// its JSON object, read while the reply is written. A history too long for
// one reply line gives its newest entries, and the reply says how many older
// ones it left out (the daemon's log too); a few history reads run at once,
// daemon-wide, and the others wait. "run not found" when no index holds it.
boost::asio::awaitable<Result<ipc::RunReply>> get_run(std::vector<QueryRunner> candidates,
                                                      bool named, util::Uuid run_id);

// approvals_list: every candidate's pending approvals, runner by runner.
boost::asio::awaitable<std::vector<ipc::ApprovalRecord>> list_approvals(
    std::vector<QueryRunner> candidates);

// approvals_decide: the first candidate whose router holds the approval
// resolves it as a local decision; "approval not found or already resolved"
// when none does.
boost::asio::awaitable<Status> decide_approval(std::vector<QueryRunner> candidates,
                                               std::string approval_id,
                                               ipc::ApprovalDecision decision);

}  // namespace korvel::daemon
