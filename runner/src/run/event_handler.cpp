#include "run/event_handler.h"

#include <limits>

#include "agents/core/event_helpers.h"
#include "run/approval_policy.h"
#include "run/approval_router.h"
#include "run/failure_report.h"
#include "run/recovery.h"
#include "run/runs_index.h"
#include "run/work_outcome.h"
#include "state/log_target.h"
#include "state/outbound_sender.h"
#include "state/run_endings.h"
#include "state/shared_state.h"
#include "util/async/async.h"
#include "util/log.h"
#include "util/path_text.h"
#include "workspace/agent_group.h"
#include "workspace/git.h"
#include "workspace/work_return.h"

namespace korvel::run {
namespace {

constexpr std::string_view kRunTarget = "korvel::run::events";

util::Timestamp wall_now() { return util::system_clock().now(); }

// The enumerations the agent, the cloud and the pipe use share their
// enumerator order.
ipc::ApprovalKind to_ipc(cloud::ApprovalKind k) {
  return static_cast<ipc::ApprovalKind>(static_cast<int>(k));
}
cloud::ApprovalDecision to_cloud(ipc::ApprovalDecision d) {
  return static_cast<cloud::ApprovalDecision>(static_cast<int>(d));
}

async::awaitable<void> append_history_line(HistoryWriter& history, HistoryEntry entry) {
  // A lost history line never changes the run's course.
  (void)co_await append_history_entry(history, std::move(entry));
}

async::awaitable<void> append(RunEventScope& scope, HistoryEntry entry) {
  co_await append_history_line(scope.history, std::move(entry));
}

void count_event(const state::RunContext& ctx) {
  bool counted = state::modify_current_run(ctx.state, [](ipc::CurrentRunSummary& r) {
    if (r.events != std::numeric_limits<std::uint64_t>::max()) ++r.events;
  });
  if (!counted) state::publish_status_change(ctx.state);
}

void observe_notification(const state::RunContext& ctx, const agent::RawEvent& raw) {
  const std::string& m = raw.method;
  if (m == "turn/started") {
    state::modify_observability(ctx.state, [](ipc::ObservabilitySnapshot& o) {
      if (!o.turn_count) {
        o.turn_count = 1;
      } else if (*o.turn_count != std::numeric_limits<std::uint32_t>::max()) {
        ++*o.turn_count;
      }
    });
  } else if (m == "item/started" || m == "assistant/message") {
    if (auto cmd = agent::read_exec_command_start(m, raw.params, wall_now())) {
      state::modify_observability(
          ctx.state, [&](ipc::ObservabilitySnapshot& o) { o.last_exec_command = *cmd; });
    }
  } else if (m == "item/completed" || m == "user/toolResult") {
    for (const auto& completion : agent::read_exec_command_completions(m, raw.params)) {
      const auto& id = completion.first;
      const auto& success = completion.second;
      bool present = state::observability_snapshot(ctx.state).last_exec_command.has_value();
      if (!present) continue;
      util::Timestamp now = wall_now();
      state::modify_observability(ctx.state, [&](ipc::ObservabilitySnapshot& o) {
        auto& last = o.last_exec_command;
        if (last && last->tool_call_id && *last->tool_call_id == id) {
          last->completed_at = now;
          last->completed_success = success;
        }
      });
    }
  } else if (m == "thread/tokenUsage/updated" || m == "codex/event/token_count") {
    // The app server sends the first; older builds sent only the second.
    if (auto usage = agent::extract_token_usage(raw.params)) {
      state::modify_observability(ctx.state, [&](ipc::ObservabilitySnapshot& o) {
        o.tokens = ipc::TokenUsage{usage->input, usage->output, usage->total};
      });
    }
  }
}

cloud::FailureReason agent_crash_reason(const state::RunContext& ctx) {
  return ctx.runner.agent.kind == config::AgentKind::Codex ? cloud::FailureReason::CodexCrash
                                                           : cloud::FailureReason::AgentCrash;
}

void mark_ending_written(RunEventScope& scope) {
  scope.ending_written = true;
  if (scope.ending_written_out) *scope.ending_written_out = true;
}

// The run's failure as its own record and the cloud's: the footer and the
// index first, then the events, then run_failed.
async::awaitable<std::string> fail_run(RunEventScope& scope, cloud::FailureReason reason,
                                       std::string headline) {
  const state::RunContext& ctx = scope.ctx;
  std::string detail = co_await run_lifecycle_step(ctx, std::move(headline), scope.bridge);
  auto [tokens, model] = current_tokens_and_model(ctx);
  util::Timestamp ended = wall_now();
  history::Footer footer{ended, "failed", std::nullopt, detail};
  (void)co_await write_run_ending(ctx, scope.history, scope.run_id, std::move(footer),
                                  &scope.workdir);
  mark_ending_written(scope);
  cloud::ClientMsg::RunFailed msg{scope.run_id, reason, detail, ended, tokens, model};
  cloud::ClientMsg msg_out(std::move(msg));
  co_await record_run_ending(ctx, scope.run_id, scope.start.get(), msg_out, &scope.mirror);
  co_await mirror_run_events(scope.mirror, scope.send);
  co_await send_run_ending(&scope.mirror, scope.end, std::move(msg_out));
  co_return std::string("failed");
}

std::string resolved_status(const ipc::ApprovalResolved& r) {
  return fmt::format("resolved:{}:{}", history_source_name(r.source),
                     history_decision_name(r.decision));
}

async::awaitable<std::optional<std::string>> handle_approval(agent::ApprovalRequestEvent ev,
                                                             RunEventScope& scope) {
  const state::RunContext& ctx = scope.ctx;
  co_await mirror_run_events(scope.mirror, scope.send);
  PolicyVerdict verdict =
      evaluate_approval_policy(ctx.runner.approval_policy, scope.workdir, ev.kind, ev.params);
  if (verdict != PolicyVerdict::Ask) {
    log_policy_verdict(verdict, {ctx.runner.name, "run_id", scope.run_id.to_string()}, ev.kind,
                       ev.params);
    auto decision = verdict == PolicyVerdict::Approve ? cloud::ApprovalDecision::Accept
                                                      : cloud::ApprovalDecision::Decline;
    (void)co_await agent::send_approval_decision(scope.bridge, ev.approval_id, decision);
    HistoryEntry line = history::Approval{
        wall_now(), ev.approval_id,
        fmt::format("auto:{}", verdict == PolicyVerdict::Approve ? "Accept" : "Decline"),
        ev.params};
    co_await append(scope, std::move(line));
    co_return std::nullopt;
  }

  auto router = ctx.approval_router;
  if (!router) {
    // Nobody could answer: refuse rather than leave the agent waiting.
    util::log::warn(kRunTarget, "no approval router installed; declining approval request",
                    {{"run_id", scope.run_id}, {"approval_id", ev.approval_id}});
    (void)co_await agent::send_approval_decision(scope.bridge, ev.approval_id,
                                                 cloud::ApprovalDecision::Decline);
    co_return std::nullopt;
  }

  util::Timestamp requested = wall_now();
  ipc::ApprovalRecord record;
  record.approval_id = ev.approval_id;
  record.runner_id = ctx.runner.runner_id;
  record.run_id = scope.run_id;
  record.kind = to_ipc(ev.kind);
  record.payload = ev.params;
  record.reason = ev.reason;
  record.requested_at = requested;
  record.expires_at = deadline_from_now(requested);
  record.status = ipc::ApprovalPending{};
  // The wait is bounded by the approval's window on the runtime's clock.
  async::TimePoint expiry = async::now() + kApprovalWindow;

  auto rx = router->subscribe_approval_events();
  co_await router->register_pending_approval(scope.run_id, record);
  state::publish_status_change(ctx.state);

  cloud::ClientMsg::ApprovalRequest request;
  request.run_id = scope.run_id;
  request.approval_id = approval_wire_id(ev.approval_id);
  request.kind = ev.kind;
  request.payload = ev.params;
  request.reason = ev.reason;
  request.expires_at = record.expires_at;
  cloud::ClientMsg request_out(std::move(request));
  co_await send_run_lifecycle(scope.send, std::move(request_out));
  HistoryEntry pending = history::Approval{wall_now(), ev.approval_id, "pending", ev.params};
  co_await append(scope, std::move(pending));

  // An agent that dies while its request waits can take no decision: the
  // request is withdrawn and the run ends now, not when the window closes.
  for (;;) {
    async::TimePoint exit_check = async::now() + kApprovalExitCheck;
    auto woke = co_await async::select_biased(async::cancelled(ctx.cancel), async::recv(rx),
                                              async::until(expiry), async::until(exit_check));
    if (woke.index() == 3) {
      if (!agent::agent_process_exited(scope.bridge)) continue;
      co_await router->forget_scope(scope.run_id);
      state::publish_status_change(ctx.state);
      util::log::warn(kRunTarget, "agent exited while its approval waited; approval withdrawn",
                      {{"run_id", scope.run_id}, {"approval_id", ev.approval_id}});
      co_return co_await fail_run(scope, agent_crash_reason(ctx),
                                  "agent exited while its approval request waited");
    }
    if (woke.index() == 0) {
      (void)co_await agent::agent_turn_control(scope.bridge);
      co_await router->forget_scope(scope.run_id);
      state::publish_status_change(ctx.state);
      HistoryEntry line = history::Lifecycle{wall_now(), "cancelled",
                                             std::string("cancelled while awaiting approval")};
      co_await append(scope, std::move(line));
      co_return std::string("cancelled");
    }
    bool expired = false;
    if (woke.index() == 1) {
      auto& got = std::get<1>(woke);
      if (got.is_closed()) co_return std::nullopt;
      if (!got.is_value()) continue;  // fell behind; the decision may still come
      const ipc::ApprovalRecord& r = got.value();
      if (r.approval_id != ev.approval_id || r.run_id != scope.run_id) continue;
      if (const auto* res = std::get_if<ipc::ApprovalResolved>(&r.status)) {
        (void)co_await agent::send_approval_decision(scope.bridge, ev.approval_id,
                                                     to_cloud(res->decision));
        HistoryEntry line =
            history::Approval{wall_now(), ev.approval_id, resolved_status(*res), nullptr};
        co_await append(scope, std::move(line));
        state::publish_status_change(ctx.state);
        co_return std::nullopt;
      }
      expired = std::holds_alternative<ipc::ApprovalExpired>(r.status);
      if (!expired) continue;
    } else {
      // Its window has passed: nobody may decide it any more. A decision that
      // won the race arrives on the stream instead.
      expired = (co_await router->expire_approval(scope.run_id, ev.approval_id)).has_value();
      if (!expired) continue;
    }
    (void)co_await agent::send_approval_decision(scope.bridge, ev.approval_id,
                                                 cloud::ApprovalDecision::Decline);
    HistoryEntry line = history::Approval{wall_now(), ev.approval_id, "expired", nullptr};
    co_await append(scope, std::move(line));
    state::publish_status_change(ctx.state);
    util::log::info(kRunTarget, "approval expired; declined",
                    {{"run_id", scope.run_id}, {"approval_id", ev.approval_id}});
    co_return std::nullopt;
  }
}

}  // namespace

std::string_view history_decision_name(ipc::ApprovalDecision d) {
  switch (d) {
    case ipc::ApprovalDecision::Accept:
      return "Accept";
    case ipc::ApprovalDecision::Decline:
      return "Decline";
    case ipc::ApprovalDecision::AcceptForSession:
      return "AcceptForSession";
  }
  return "Decline";
}

std::string_view history_source_name(ipc::ApprovalSource s) {
  switch (s) {
    case ipc::ApprovalSource::Local:
      return "Local";
    case ipc::ApprovalSource::Cloud:
      return "Cloud";
    case ipc::ApprovalSource::Policy:
      return "Policy";
  }
  return "Local";
}

async::awaitable<void> salvage_desk_work(const state::RunContext& ctx, HistoryWriter& history,
                                         util::Uuid run_id, const std::filesystem::path& desk,
                                         std::string ending) {
  if (!ctx.pool) co_return;
  // An agent may have removed the desk's ".git" or pointed it elsewhere: git
  // run there would commit and push the files into whatever repository
  // encloses the desk or is named. The desk's return sets such a desk aside.
  auto checked = workspace::check_worktree_of(ctx.pool->canonical(), desk);
  if (!checked.ok()) {
    std::string detail = fmt::format("{}; the work stays in {} for the desk's return",
                                     checked.error().full(), util::path_to_utf8(desk));
    util::log::error(kRunTarget, "run's desk is no worktree of its clone; nothing salvaged",
                     {{"run_id", run_id}, {"error", checked.error()}});
    HistoryEntry line = history::Lifecycle{wall_now(), "salvage_failed", std::move(detail)};
    co_await append_history_line(history, std::move(line));
    co_return;
  }
  // The commit names how the run ended; the lock file tells the desk's
  // return, whose salvage names it too.
  const std::string label = ending + " run " + run_id.to_string();
  const auto ended_at = std::filesystem::file_time_type::clock::now();
  auto record = [desk = *checked, ending, ended_at] {
    return workspace::ready_desk_for_salvage(desk, ending, false, ended_at);
  };
  const workspace::DeskReadied readied = co_await async::spawn_blocking(record);
  // The desk's return path: the clone's configuration is put back to the
  // pool's record before anything is pushed, so a rewrite rule or push URL
  // the agent wrote neither sends the work elsewhere nor holds it back.
  const workspace::ConfigPutBack put_back =
      workspace::pool_put_back(*ctx.pool, run_id, workspace::LockKind::Run);
  auto target = [&] { return workspace::salvage_target(run_id, label, readied.branch); };
  workspace::ReturnedWork returned = co_await workspace::return_work(put_back, *checked, target());
  if (!returned.salvage.ok()) {
    // A git lock file the agent left (it was killed mid-command) refuses
    // the salvage: what the desk's return would heal is healed now, the
    // agent's group stopped first, and the salvage tried once more, so the
    // history tells where the work went rather than that it was not kept.
    auto heal = [desk = *checked, ending, ended_at] {
      return workspace::ready_desk_for_salvage(desk, ending, true, ended_at);
    };
    const workspace::DeskReadied healed = co_await async::spawn_blocking(heal);
    if (!healed.removed.empty()) {
      std::string names;
      for (const auto& p : healed.removed) {
        names += (names.empty() ? "" : ", ") + util::path_to_utf8(p);
      }
      util::log::warn(kRunTarget, "removed git lock files the run's agent left; salvaging again",
                      {{"run_id", run_id}, {"files", names}, {"error", returned.salvage.error()}});
      std::vector<std::string> first_put_back = std::move(returned.put_back);
      returned = co_await workspace::return_work(put_back, *checked, target());
      returned.put_back.insert(returned.put_back.begin(), first_put_back.begin(),
                               first_put_back.end());
    }
  }
  if (returned.salvage.ok() && returned.work) {
    const workspace::SalvagedWork& work = *returned.work;
    const std::string ref = "refs/heads/" + work.branch;
    const std::string sha = work.sha.value_or("HEAD");
    if (work.push_error) {
      util::log::warn(kRunTarget, "salvaged the run's uncommitted work; kept locally",
                      {{"run_id", run_id}, {"ref", ref}, {"sha", sha}});
    } else {
      util::log::info(kRunTarget, "salvaged the run's uncommitted work",
                      {{"run_id", run_id}, {"ref", ref}, {"sha", sha}});
    }
  }
  const WorkOutcomeSource source{desk, readied.branch};
  co_await record_work_outcome(history, returned, source);
}

async::awaitable<Status> write_run_ending(const state::RunContext& ctx, HistoryWriter& history,
                                          util::Uuid run_id, history::Footer footer,
                                          const std::filesystem::path* desk) {
  if (desk) co_await salvage_desk_work(ctx, history, run_id, *desk, footer.final_status);
  // Each line carries the time it was written: a slow salvage push comes
  // between the agent's end (the final message's time) and the footer.
  footer.ts = wall_now();
  std::string final_status = footer.final_status;
  Status st = co_await append_history_entry(history, std::move(footer));
  std::filesystem::path runner_dir = ctx.runner_dir;
  auto record = [runner_dir, run_id, final_status] {
    record_run_summary(runner_dir, run_id, final_status);
  };
  co_await async::spawn_blocking(record);
  co_return st;
}

async::awaitable<void> record_run_ending(const state::RunContext& ctx, util::Uuid run_id,
                                         const RunStartPost* start,
                                         const cloud::ClientMsg& ending, RunEventMirror* mirror) {
  const std::shared_ptr<state::RunEndings> endings = ctx.outbound.endings;
  if (!endings) co_return;
  state::RunEnding record = state::make_run_ending(run_id, ending);
  if (start) {
    if (start->before && start->before->undelivered()) {
      record.lead.push_back(start->before->envelope);
    }
    if (start->undelivered()) record.lead.push_back(start->envelope);
  }
  if (mirror) {
    record.events = mirror->unsent_copy();
    record.mirror_after = mirror->delivered_through();
    record.posted_batch = mirror->posted_batch();
  }
  auto keep = [sender = ctx.outbound, record = std::move(record)]() mutable {
    state::record_run_ending_now(sender, std::move(record));
  };
  co_await async::spawn_blocking(std::move(keep));
}

OutboundSend outbound_send(const state::RunContext& ctx) {
  state::OutboundSender sender = ctx.outbound;
  return [sender](cloud::ClientMsg msg) { return state::runner_out_send(sender, std::move(msg)); };
}

async::awaitable<void> send_run_lifecycle(const OutboundSend& send, cloud::ClientMsg msg) {
  const std::string type(msg.tag());
  const std::optional<util::Uuid> run = state::message_run_id(msg);
  Status st = co_await send(std::move(msg));
  if (!st.ok()) {
    util::log::warn(state::kSupervisorLogTarget, "failed to send runner lifecycle message",
                    {{"run_id", run ? run->to_string() : std::string()},
                     {"type", type},
                     {"error", st.error()}});
  }
}

EndingSend ending_send(const state::RunContext& ctx) {
  state::OutboundSender sender = ctx.outbound;
  return [sender](std::vector<cloud::MirroredRunEvent> unsent, cloud::ClientMsg msg) {
    return state::runner_out_send_ending(sender, std::move(unsent), std::move(msg));
  };
}

async::awaitable<void> send_run_ending(RunEventMirror* mirror, const EndingSend& end,
                                       cloud::ClientMsg msg) {
  std::vector<cloud::MirroredRunEvent> unsent;
  if (mirror) {
    (void)co_await settle_background_flush(*mirror);
    unsent = mirror->take_unsent();
  }
  // A failure is the link's to log: the ending is kept and sent again.
  (void)co_await end(std::move(unsent), std::move(msg));
}

std::pair<std::optional<cloud::TokenUsage>, std::optional<std::string>> current_tokens_and_model(
    const state::RunContext& ctx) {
  ipc::ObservabilitySnapshot o = state::observability_snapshot(ctx.state);
  std::optional<cloud::TokenUsage> tokens;
  if (o.tokens) tokens = cloud::TokenUsage{o.tokens->input, o.tokens->output, o.tokens->total};
  return {tokens, o.model};
}

async::awaitable<std::string> run_lifecycle_step(const state::RunContext& ctx, std::string headline,
                                                 const agent::AgentBridge& bridge,
                                                 std::chrono::milliseconds stderr_settle) {
  auto last = state::observability_snapshot(ctx.state).last_exec_command;
  std::vector<std::string> lines;
  std::uint64_t filtered = 0;
  if (agent::SharedStderrTail tail = agent::agent_stderr_tail(bridge)) {
    if (stderr_settle.count() > 0) {
      // Named first: g++ 12 misorders an await inside `&&`.
      const bool settled = co_await tail->wait_for_readers(stderr_settle);
      if (!settled)
        util::log::debug(kRunTarget, "agent stderr still open; reporting the lines read so far");
    }
    auto guard = co_await tail->lock();
    lines.assign(guard->lines.begin(), guard->lines.end());
    filtered = guard->filtered_line_count;
  }
  co_return build_run_failure_report(headline, last, lines, filtered, wall_now());
}

async::awaitable<std::optional<std::string>> handle_run_agent_event(agent::AgentEvent event,
                                                                    RunEventScope& scope) {
  const state::RunContext& ctx = scope.ctx;
  count_event(ctx);
  std::string kind = agent::agent_event_kind(event);
  std::string summary = agent::summarize_agent_event(event);
  util::Timestamp now = wall_now();
  state::modify_observability(ctx.state, [&](ipc::ObservabilitySnapshot& o) {
    o.last_event_at = now;
    o.last_event_kind = kind;
    o.last_event_summary = summary;
  });

  const auto* raw = std::get_if<agent::RawEvent>(&event);
  std::optional<std::string> message;
  if (raw) message = agent::read_agent_message_text(raw->method, raw->params);
  bool due = message ? scope.mirror.mirror_agent_message(std::move(*message))
                     : scope.mirror.mirror_agent_event(kind, summary);
  if (due) co_await flush_in_background(scope.mirror, scope.send);

  if (raw) {
    observe_notification(ctx, *raw);
    HistoryEntry line = history::CodexEvent{wall_now(), raw->method, raw->params};
    co_await append(scope, std::move(line));
    util::log::trace(kRunTarget, "agent event",
                     {{"run_id", scope.run_id}, {"method", raw->method}});
    co_return std::nullopt;
  }
  if (std::holds_alternative<agent::RunStarted>(event)) co_return std::nullopt;
  if (auto* ev = std::get_if<agent::ApprovalRequestEvent>(&event)) {
    agent::ApprovalRequestEvent request = std::move(*ev);
    co_return co_await handle_approval(std::move(request), scope);
  }
  if (auto* ev = std::get_if<agent::AwaitingReauth>(&event)) {
    state::set_runner_status(ctx.state, model::RunnerStatus::AwaitingReauth);
    co_await mirror_run_events(scope.mirror, scope.send);
    cloud::ClientMsg::RunAwaitingReauth msg{scope.run_id, ev->detail};
    cloud::ClientMsg msg_out(std::move(msg));
    co_await send_run_lifecycle(scope.send, std::move(msg_out));
    HistoryEntry line = history::Lifecycle{wall_now(), "awaiting_reauth", ev->detail};
    co_await append(scope, std::move(line));
    co_return std::nullopt;
  }
  if (auto* ev = std::get_if<agent::Completed>(&event)) {
    auto [tokens, model] = current_tokens_and_model(ctx);
    util::Timestamp ended = wall_now();
    if (ctx.pool) {
      // On record before the salvage: a daemon stopped during its push
      // leaves a completed run, not a failed one, for the restart to report.
      std::string payload =
          ev->payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      HistoryEntry completed =
          history::Lifecycle{ended, std::string(kAgentCompletedState), std::move(payload)};
      co_await append(scope, std::move(completed));
    }
    history::Footer footer{ended, "completed", ev->payload, std::nullopt};
    (void)co_await write_run_ending(ctx, scope.history, scope.run_id, std::move(footer),
                                    &scope.workdir);
    mark_ending_written(scope);
    cloud::ClientMsg::RunCompleted msg{scope.run_id, ev->payload, ended, tokens, model};
    cloud::ClientMsg msg_out(std::move(msg));
    co_await record_run_ending(ctx, scope.run_id, scope.start.get(), msg_out, &scope.mirror);
    co_await mirror_run_events(scope.mirror, scope.send);
    co_await send_run_ending(&scope.mirror, scope.end, std::move(msg_out));
    co_return std::string("completed");
  }
  if (auto* ev = std::get_if<agent::Failed>(&event)) {
    std::string headline = ev->detail.value_or("agent reported failure");
    co_return co_await fail_run(scope, ev->reason, std::move(headline));
  }
  co_return std::nullopt;
}

}  // namespace korvel::run
