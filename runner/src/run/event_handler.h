// What a run does with each agent event: keeps the runner's live state
// current, mirrors the event to the cloud, writes the run's history, applies
// the approval policy and routes the requests it cannot decide, and reports
// the run's end. Never fails: every error of a step is logged by that step or
// dropped.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agents/agent_bridge.h"
#include "cloud/client_msg.h"
#include "run/event_mirror.h"
#include "run/history.h"
#include "state/run_context.h"
#include "util/uuid.h"

namespace korvel::run {

// The run's run_started, posted beside the run under a key of its own: an
// ending recorded before the cloud has it carries it, so that a run the daemon
// stops or loses before the post went through still reaches the cloud
// started, then ended.
// The run's accept is such a post too, made before its workspace is probed
// (its key is set; its message, the probe's, only once `ready`): the turn, and
// so any run_started, waits for the accept's own tries, and an ending recorded
// after them leads with the accept the cloud has not had.
struct RunStartPost {
  explicit RunStartPost(cloud::RunnerOutbound post, bool is_ready = true)
      : envelope(std::move(post)), ready(is_ready) {}
  cloud::RunnerOutbound envelope;
  std::atomic<bool> ready;
  std::atomic<bool> delivered{false};  // or refused by the cloud for good
  // What must reach the cloud before this post: a run_started's accept.
  std::shared_ptr<RunStartPost> before{};

  // Whether an ending recorded now must lead with this post.
  bool undelivered() const { return ready.load() && !delivered.load(); }
};

// The run's state one event is handled with; borrowed from the run task.
struct RunEventScope {
  const state::RunContext& ctx;
  util::Uuid run_id;
  agent::AgentBridge& bridge;
  HistoryWriter& history;
  std::filesystem::path workdir;  // the policy's workspace root
  RunEventMirror& mirror;
  OutboundSend send;  // the runner's outbound link
  EndingSend end;     // the run's ending, kept until the cloud has it
  // The footer and the runs index entry are written (the run has ended).
  bool ending_written = false;
  // The run task's own flag, set as soon as the footer is: a stop that comes
  // while the ending is posted must not write a second one.
  bool* ending_written_out = nullptr;
  std::shared_ptr<RunStartPost> start{};
};

// Nothing: go on with the next event. Otherwise the run's final status:
// "completed", "failed" or "cancelled".
boost::asio::awaitable<std::optional<std::string>> handle_run_agent_event(agent::AgentEvent event,
                                                                          RunEventScope& scope);

// The run's local record of its end: the footer line, then its runs index
// entry. Written before the final message is posted, so a slow cloud never
// holds up the record. The footer's append status. With the run's pooled
// `desk`, uncommitted work in it is salvaged first and the history names
// where it went (salvage_desk_work).
boost::asio::awaitable<Status> write_run_ending(const state::RunContext& ctx,
                                                HistoryWriter& history, util::Uuid run_id,
                                                history::Footer footer,
                                                const std::filesystem::path* desk = nullptr);

// Commits (and pushes) the uncommitted work of a pooled desk, and records in
// the history a lifecycle line "salvaged" naming the branch and commit that
// keep it ("salvaged_locally" with the push's error when origin refused it),
// or "salvage_failed" with the error and the desk that still holds
// it (its return tries again and sets it aside if that fails too). A salvage
// a git lock file of the agent's refused is tried once more after what the
// return would heal is healed (the agent's group stopped, the lock files older
// than the run's end removed). The commit names the run's `ending` (its final
// status), and so does the lock file, for a salvage at the return. Nothing
// for a clean desk or a run without a pool (the runner's own folder is the
// user's and never cleaned).
boost::asio::awaitable<void> salvage_desk_work(const state::RunContext& ctx, HistoryWriter& history,
                                               util::Uuid run_id, const std::filesystem::path& desk,
                                               std::string ending);

// The run's ending, recorded the moment its outcome is known (right after its
// footer), before it is posted: with the run's run_started when the cloud has
// not had it yet, a copy of the events `mirror` still holds, and the posts a
// paused link holds for the run. A daemon that stops or dies before the cloud
// has the ending leaves the next one what to send. Nothing without a runner's
// endings (offline, tests).
boost::asio::awaitable<void> record_run_ending(const state::RunContext& ctx, util::Uuid run_id,
                                               const RunStartPost* start,
                                               const cloud::ClientMsg& ending,
                                               RunEventMirror* mirror = nullptr);

// The outbound link as the mirror and the lifecycle sends use it.
OutboundSend outbound_send(const state::RunContext& ctx);

// Delivers one lifecycle message; a failure is logged ("failed to send runner
// lifecycle message", with the run and the message's type) and otherwise
// ignored.
boost::asio::awaitable<void> send_run_lifecycle(const OutboundSend& send, cloud::ClientMsg msg);

// The runner's link for the run's ending (state::runner_out_send_ending).
EndingSend ending_send(const state::RunContext& ctx);
// Sends the run's ending (run_completed, run_failed, run_cancelled) with the
// events still in `mirror` (none without one) ahead of it: what the cloud
// does not take now is kept and sent again until it does (the link logs it).
boost::asio::awaitable<void> send_run_ending(RunEventMirror* mirror, const EndingSend& end,
                                             cloud::ClientMsg msg);

// The observability record's token usage and model.
std::pair<std::optional<cloud::TokenUsage>, std::optional<std::string>> current_tokens_and_model(
    const state::RunContext& ctx);

// How often a pending approval looks whether its agent has exited.
inline constexpr std::chrono::seconds kApprovalExitCheck{1};

// How long a report of an agent that has ended waits for the rest of its
// standard error, which often says why it ended.
inline constexpr std::chrono::milliseconds kStderrSettleLimit{1000};

// The failure report of a run, from a headline, the agent's stderr tail and
// the runner's last shell command. `stderr_settle` bounds the wait for the
// tail's readers to end: the limit when the agent has ended or is ending,
// zero when it is still running (a stall) and its stderr stays open.
boost::asio::awaitable<std::string> run_lifecycle_step(
    const state::RunContext& ctx, std::string headline, const agent::AgentBridge& bridge,
    std::chrono::milliseconds stderr_settle = kStderrSettleLimit);

// "Accept", "Decline", "AcceptForSession"; "Local", "Cloud", "Policy".
std::string_view history_decision_name(ipc::ApprovalDecision d);
std::string_view history_source_name(ipc::ApprovalSource s);

}  // namespace korvel::run
