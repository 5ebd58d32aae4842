// The two tasks that watch every agent process: the standard-error reader and
// the wait task that owns the process, terminates it on request and records
// its exit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>

#include "agents/core/exit_snapshot.h"
#include "agents/core/kill_request.h"
#include "agents/core/stderr_tail.h"
#include "platform/process/child.h"
#include "platform/process/pipe.h"
#include "util/log.h"
#include "util/result.h"

namespace korvel::agent {

// What differs between the six kinds' supervision tasks.
struct SupervisionProfile {
  std::string_view program_name;   // "claude", "codex", "muse exec", …
  std::string_view stderr_target;  // "claude.stderr", …
  util::log::Level stderr_level = util::log::Level::kWarn;
  std::string_view module_target;  // target of the read-error warning
  bool kill_when_senders_gone = false;
  std::string_view kill_failure_text;  // empty for Codex
  // A program that narrates its own routine steps on standard error: those
  // lines go to the log at INFO, and only the rest at `stderr_level`.
  bool (*routine_stderr)(std::string_view line) = nullptr;
};

// acpx's own progress lines (a session's agent starting or connected, a
// prompt queued on its owner, its cost and timings): every turn writes several.
bool acpx_routine_stderr(std::string_view line);

const SupervisionProfile& codex_supervision();
const SupervisionProfile& claude_code_supervision();
const SupervisionProfile& cursor_agent_supervision();
const SupervisionProfile& open_claw_supervision();
const SupervisionProfile& grok_supervision();
const SupervisionProfile& muse_code_supervision();

// Logs each kept line and appends it to the reader's tail; ends at end of
// stream or at the first read error, and only then releases the reader.
boost::asio::awaitable<void> read_agent_stderr(platform::PipeReader stderr_pipe,
                                               StderrTailReader reader,
                                               const SupervisionProfile& profile);

// How long what an agent left running outside its group gets between
// Terminate and Kill.
inline constexpr std::chrono::seconds kLeftoverGrace{2};

// Owns `child` until its exit is observed; then its group goes, and every
// process of its `lineage` (what it started in sessions of its own, or with
// its environment cleared) is ended too; only then is the exit published on
// `exit`.
boost::asio::awaitable<void> wait_for_agent_exit(platform::Child child, KillReceiver kill_requests,
                                                 ExitSender exit, const SupervisionProfile& profile,
                                                 std::string lineage = {});

// Sends `request`, waiting for room. Fails with the profile's kill-failure
// text when the wait task has ended.
boost::asio::awaitable<Status> send_kill_request(const KillSender& sender, KillRequest request,
                                                 const SupervisionProfile& profile);

}  // namespace korvel::agent
