// A runner created from the cloud: the machine control session's create_runner
// command registers the runner in the cloud for this dev machine, writes its
// [[runner]] block and credentials, starts it in the running daemon, and posts
// the outcome back as the command's result. When a local step fails after the
// cloud registration, the cloud runner is deleted again (purge_local false) and
// the local traces are undone, so neither side keeps a half-made runner.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cloud/machine_msg.h"
#include "config/agent_kind.h"
#include "daemon/machine_control.h"
#include "util/result.h"

namespace korvel::daemon {

// Carries out one command and posts its result (none when request_id is
// empty). Never fails: every failure ends in the "error" result and a log.
boost::asio::awaitable<void> handle_create_runner(const MachineControlContext& ctx,
                                                  cloud::CreateRunnerCmd cmd);

// The command-line names "codex", "claude-code", "cursor-agent", "open-claw",
// "grok", "muse-code", exactly; empty is codex; anything else fails with
// "invalid variant: {text}".
Result<config::AgentKind> parse_agent_kind_or_default(std::string_view text);

// {"status":"ok","runner_id","runner_name"} or {"status":"error","error"}.
nlohmann::json command_result_body(const Result<cloud::EnrollResponse>& outcome);

// POSTs `body` to the command's result endpoint once (request_id encoded as
// one path segment); a failure is logged, never retried.
boost::asio::awaitable<void> post_command_result(const MachineControlContext& ctx,
                                                 std::string request_id, nlohmann::json body);

}  // namespace korvel::daemon
