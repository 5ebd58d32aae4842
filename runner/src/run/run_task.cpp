#include "run/run_task.h"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "agents/agent_bridge.h"
#include "run/context_refresh.h"
#include "run/event_handler.h"
#include "run/event_mirror.h"
#include "run/history.h"
#include "run/recovery.h"
#include "run/runs_index.h"
#include "state/log_target.h"
#include "state/run_endings.h"
#include "state/shared_state.h"
#include "util/async/async.h"
#include "util/log.h"
#include "util/text.h"
#include "workspace/agent_group.h"
#include "workspace/git.h"
#include "workspace/run_branch.h"

namespace korvel::run {
namespace {

namespace fs = std::filesystem;
using cloud::FailureReason;
constexpr std::string_view kTaskTarget = "korvel::run::task";

util::Timestamp utc_now() { return util::system_clock().now(); }

FailureReason crash_reason(const state::RunContext& ctx) {
  return ctx.runner.agent.kind == config::AgentKind::Codex ? FailureReason::CodexCrash
                                                           : FailureReason::AgentCrash;
}

std::optional<std::string> turn_model(const agent::AgentTurnCursor& cursor) {
  return std::visit([](const auto& t) { return t.model; }, cursor);
}

// What a run holds that must not outlive it: the agent (stopped, group and
// all, on every way out) and the desk (returned when the lease is dropped).
struct RunHoldings {
  std::optional<agent::AgentBridge> bridge;
  std::optional<workspace::WorktreeLease> lease;
  async::executor executor;
  // The run's history once it is open, and whether its ending is in it.
  std::optional<HistoryWriter> history;
  bool ending_written = false;
  // Where a run in the runner's own folder recorded its agent (no lock file
  // holds it); forgotten once the agent is stopped.
  std::optional<fs::path> agent_record_dir;
  util::Uuid run_id;
  // The run's accept, once the workspace is ready: what an ending recorded
  // before the cloud had it leads with.
  std::shared_ptr<RunStartPost> accept;

  RunHoldings() = default;
  RunHoldings(const RunHoldings&) = delete;
  RunHoldings& operator=(const RunHoldings&) = delete;
  ~RunHoldings() {
    // A way out that did not stop the agent itself (an error, or the task
    // being cancelled): stop it in a task of its own, since nothing may be
    // awaited here.
    if (bridge && executor) {
      auto stop = [](agent::AgentBridge b, std::optional<fs::path> record_dir,
                     util::Uuid run) -> async::awaitable<void> {
        co_await agent::shutdown_agent(std::move(b), std::chrono::seconds(1));
        if (record_dir) forget_run_agent(*record_dir, run);
      };
      try {
        async::spawn(executor, stop(std::move(*bridge), agent_record_dir, run_id));
      } catch (...) {
        // The runtime is going away; the agent's death signal stops it then.
      }
    }
  }

  async::awaitable<void> stop_agent(std::chrono::steady_clock::duration grace) {
    if (!bridge) co_return;
    agent::AgentBridge b = std::move(*bridge);
    bridge.reset();
    co_await agent::shutdown_agent(std::move(b), grace);
    if (agent_record_dir) {
      forget_run_agent(*agent_record_dir, run_id);
      agent_record_dir.reset();
    }
  }
};

// Reports a failure of the phases before the agent: run_failed, then the
// runner's current run is cleared.
async::awaitable<void> fail_early(const state::RunContext& ctx, const OutboundSend& send,
                                  util::Uuid run_id, FailureReason reason, std::string detail) {
  (void)send;  // the ending has a link of its own
  cloud::ClientMsg::RunFailed msg{run_id,    reason,       std::move(detail),
                                  utc_now(), std::nullopt, std::nullopt};
  cloud::ClientMsg msg_out(std::move(msg));
  co_await send_run_ending(nullptr, ending_send(ctx), std::move(msg_out));
  state::update_current_run(ctx.state, std::nullopt);
}

async::awaitable<void> cancel_early(const state::RunContext& ctx, const OutboundSend& send,
                                    util::Uuid run_id) {
  (void)send;  // the ending has a link of its own
  cloud::ClientMsg::RunCancelled msg{run_id, utc_now(), std::nullopt, std::nullopt};
  cloud::ClientMsg msg_out(std::move(msg));
  co_await send_run_ending(nullptr, ending_send(ctx), std::move(msg_out));
  state::update_current_run(ctx.state, std::nullopt);
}

async::awaitable<void> report_queue_positions(OutboundSend send,
                                              async::Receiver<std::uint32_t> positions,
                                              util::Uuid run_id) {
  while (auto pos = co_await positions.recv()) {
    cloud::ClientMsg::RunQueued msg{run_id, *pos};
    cloud::ClientMsg out(std::move(msg));
    Status st = co_await send(std::move(out));
    if (!st.ok()) {
      util::log::warn(kTaskTarget, "failed to send run_queued",
                      {{"run_id", run_id}, {"type", "run_queued"}, {"error", st.error()}});
    }
  }
}

// The agent process's exit marks it as no longer alive, while the run is
// still the runner's current one.
async::awaitable<void> watch_agent_liveness(state::DaemonSharedState state, util::Uuid run_id,
                                            agent::ExitReceiver exit) {
  while (!exit.borrow().has_value()) {
    if (!co_await exit.changed()) co_return;
  }
  if (state::in_flight_run(state) != run_id) co_return;
  state::modify_observability(
      state, [](ipc::ObservabilitySnapshot& o) { o.agent_subprocess_alive = false; });
}

// The branch, head and dirtiness of the workspace, from one git command (a run
// waits for it before its agent starts). As `rev-parse` would say: a detached
// head is the branch "HEAD"; an unborn branch has neither branch nor head. A
// failing git gives neither, and clean.
async::awaitable<cloud::WorkspaceState> probe_workspace(fs::path dir) {
  cloud::WorkspaceState state;
  std::vector<std::string> args{"status", "--porcelain=v2", "--branch"};
  auto status = co_await workspace::run_git(dir, std::move(args));
  if (!status.ok()) co_return state;
  bool unborn = false;
  std::optional<std::string> branch;
  std::string_view rest = *status;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("# branch.oid ")) {
      std::string_view oid = line.substr(13);
      if (oid == "(initial)") {
        unborn = true;
      } else {
        state.head = std::string(oid);
      }
    } else if (line.starts_with("# branch.head ")) {
      std::string_view head = line.substr(14);
      branch = head == "(detached)" ? std::string("HEAD") : std::string(head);
    } else if (!line.starts_with("#") && !util::trim(line).empty()) {
      state.dirty = true;
    }
  }
  if (!unborn) state.branch = std::move(branch);
  co_return state;
}

// The workspace phase up to the accept. Nothing when the phase has ended the
// run itself.
async::awaitable<std::optional<fs::path>> prepare_run_workspace(const state::RunRequest& req,
                                                                const state::RunContext& ctx,
                                                                const OutboundSend& send,
                                                                RunHoldings& hold) {
  fs::path path;
  if (ctx.pool) {
    auto [pos_tx, pos_rx] = async::unbounded_channel<std::uint32_t>();
    auto reporter = report_queue_positions(send, std::move(pos_rx), req.run_id);
    async::spawn(hold.executor, std::move(reporter));
    workspace::LeaseRequest lease_req;
    lease_req.branch = req.work_branch;
    lease_req.holder_id = req.run_id;
    lease_req.positions = std::move(pos_tx);
    auto leasing = ctx.pool->lease(std::move(lease_req));
    auto woke = co_await async::select_biased(async::cancelled(ctx.cancel),
                                              async::task(std::move(leasing)));
    if (woke.index() == 0) {
      ctx.pool->cancel(req.run_id);
      co_await cancel_early(ctx, send, req.run_id);
      co_return std::nullopt;
    }
    workspace::LeaseResult& got = std::get<1>(woke);
    if (!got.ok()) {
      if (got.error().kind == workspace::PoolError::Kind::Cancelled) {
        co_await cancel_early(ctx, send, req.run_id);
      } else {
        co_await fail_early(ctx, send, req.run_id, FailureReason::WorkspaceSetup,
                            fmt::format("worktree lease failed: {}", got.error().text()));
      }
      co_return std::nullopt;
    }
    hold.lease = got.take();
    path = hold.lease->path();
    co_await start_context_refresh(hold.executor, path, ctx);
  } else if (ctx.runner.workdir) {
    co_await fail_early(ctx, send, req.run_id, FailureReason::WorkspaceSetup,
                        fmt::format("work dir {} has no worktree pool (pool construction failed at "
                                    "startup; check the daemon log)",
                                    *ctx.runner.workdir));
    co_return std::nullopt;
  } else {
    auto prepared =
        co_await workspace::prepare_working_dir(ctx.runner.workspace.working_dir, req.repo_url);
    if (auto* err = std::get_if<workspace::WorkingDirError>(&prepared)) {
      auto reason = err->kind == workspace::WorkingDirError::Kind::CloneFailed
                        ? FailureReason::GitAuth
                        : FailureReason::WorkspaceSetup;
      co_await fail_early(ctx, send, req.run_id, reason, err->text());
      co_return std::nullopt;
    }
    path = std::get<workspace::PreparedWorkingDir>(prepared).path;
    co_await start_context_refresh(hold.executor, path, ctx);
    if (workspace::is_git_checkout(path) && req.work_branch && !req.work_branch->empty()) {
      Status st = co_await workspace::checkout_run_branch(path, *req.work_branch);
      if (!st.ok()) {
        co_await fail_early(ctx, send, req.run_id, FailureReason::WorkspaceSetup,
                            fmt::format("checkout {}: {}", *req.work_branch, st.error().full()));
        co_return std::nullopt;
      }
    }
  }
  co_return path;
}

// The run's accept before its workspace is probed: its key is the one every
// try and an ending that carries it use.
std::shared_ptr<RunStartPost> new_accept_post(const util::Uuid& run_id) {
  cloud::ClientMsg placeholder(cloud::ClientMsg::Accept{run_id, {}});
  return std::make_shared<RunStartPost>(
      cloud::RunnerOutbound{util::Uuid::new_v4(), std::move(placeholder)}, false);
}

// The workspace probe and the `accept` it goes with. An accept whose own tries
// give out rides with the run's ending (record_run_ending), as run_started does.
async::awaitable<void> accept_run(state::OutboundSender sender, std::shared_ptr<RunStartPost> post,
                                  util::Uuid run_id, fs::path workspace) {
  cloud::WorkspaceState probed = co_await probe_workspace(std::move(workspace));
  post->envelope.message = cloud::ClientMsg(cloud::ClientMsg::Accept{run_id, std::move(probed)});
  post->ready.store(true);
  state::SendOutcome sent = co_await state::runner_out_deliver_envelope(sender, post->envelope);
  if (sent.status.ok() || sent.refused) {
    // Refused: the cloud's last word on it; nothing carries it further.
    post->delivered.store(true);
    if (sender.endings) sender.endings->lead_delivered(run_id, post->envelope.id);
    if (sent.status.ok()) co_return;
  }
  util::log::warn(state::kSupervisorLogTarget, "failed to send runner lifecycle message",
                  {{"run_id", run_id}, {"type", "accept"}, {"error", sent.status.error()}});
}

// The run's run_started, posted on a task of its own: the run goes on (and
// its agent's output is read) while the post is retried. Its key is the one
// an ending recorded meanwhile carries it under.
async::awaitable<void> post_run_started(state::OutboundSender sender,
                                        std::shared_ptr<RunStartPost> start, util::Uuid run_id) {
  // An accept whose own tries gave out goes first, under its key: the cloud
  // hears of the pick-up before the start.
  if (const std::shared_ptr<RunStartPost>& accept = start->before;
      accept && accept->undelivered()) {
    state::SendOutcome again =
        co_await state::runner_out_deliver_envelope(sender, accept->envelope);
    if (again.status.ok() || again.refused) {
      accept->delivered.store(true);
      if (sender.endings) sender.endings->lead_delivered(run_id, accept->envelope.id);
    }
  }
  state::SendOutcome sent = co_await state::runner_out_deliver_envelope(sender, start->envelope);
  if (sent.status.ok()) {
    start->delivered.store(true);
    if (sender.endings) sender.endings->lead_delivered(run_id, start->envelope.id);
    co_return;
  }
  util::log::warn(state::kSupervisorLogTarget, "failed to send runner lifecycle message",
                  {{"run_id", run_id}, {"type", "run_started"}, {"error", sent.status.error()}});
}

async::awaitable<Status> send_after_start(OutboundSend send, async::TaskHandle<void> started,
                                          cloud::ClientMsg msg) {
  (void)co_await started.join();
  co_return co_await send(std::move(msg));
}

// The run's outbound link once `run_started` is on its way: every later post
// (the events' flushes, which run beside the agent's reading, and the ending)
// waits for it, so the cloud hears of the start first.
OutboundSend after_start_post(OutboundSend send, async::TaskHandle<void> started) {
  return [send = std::move(send), started = std::move(started)](cloud::ClientMsg msg) {
    return send_after_start(send, started, std::move(msg));
  };
}

async::awaitable<Status> end_after_start(EndingSend end, async::TaskHandle<void> started,
                                         state::OutboundSender sender,
                                         std::vector<cloud::MirroredRunEvent> unsent,
                                         cloud::ClientMsg msg) {
  // The recorded ending carries the events as they are now, while it waits
  // for a run_started the cloud may refuse for a minute and more.
  if (const std::optional<util::Uuid> run_id = state::message_run_id(msg)) {
    auto refresh = [sender, id = *run_id, unsent] {
      state::refresh_run_ending_events(sender, id, unsent);
    };
    co_await async::spawn_blocking(std::move(refresh));
  }
  (void)co_await started.join();
  co_return co_await end(std::move(unsent), std::move(msg));
}

EndingSend after_start_ending(EndingSend end, async::TaskHandle<void> started,
                              state::OutboundSender sender) {
  return [end = std::move(end), started = std::move(started), sender = std::move(sender)](
             std::vector<cloud::MirroredRunEvent> unsent, cloud::ClientMsg msg) {
    return end_after_start(end, started, sender, std::move(unsent), std::move(msg));
  };
}

struct Supervision {
  const state::RunContext& ctx;
  util::Uuid run_id;
  agent::AgentBridge& bridge;
  agent::AgentTurnCursor& cursor;
  HistoryWriter& history;
  fs::path workspace;
  OutboundSend send;
  EndingSend end;
  bool& final_posted;
  bool& ending_written;
  std::shared_ptr<RunStartPost> start;
  // A cancelled run's events the cloud has not taken, for its ending.
  std::vector<cloud::MirroredRunEvent> unsent{};
};

async::awaitable<Result<std::string>> fail_supervised(
    Supervision& s, RunEventMirror& mirror, std::string headline, FailureReason reason,
    std::chrono::milliseconds stderr_settle = kStderrSettleLimit) {
  std::string detail =
      co_await run_lifecycle_step(s.ctx, std::move(headline), s.bridge, stderr_settle);
  auto [tokens, model] = current_tokens_and_model(s.ctx);
  util::Timestamp ended = utc_now();
  history::Footer footer{ended, "failed", std::nullopt, detail};
  Status st =
      co_await write_run_ending(s.ctx, s.history, s.run_id, std::move(footer), &s.workspace);
  s.ending_written = true;
  cloud::ClientMsg::RunFailed msg{s.run_id, reason, detail, ended, tokens, model};
  cloud::ClientMsg msg_out(std::move(msg));
  co_await record_run_ending(s.ctx, s.run_id, s.start.get(), msg_out, &mirror);
  co_await mirror_run_events(mirror, s.send);
  co_await send_run_ending(&mirror, s.end, std::move(msg_out));
  s.final_posted = true;
  if (!st.ok()) co_return Err(std::move(st).error());
  co_return std::string("failed");
}

// The agent's next batch, kept in `slot` the moment it is read: a batch that
// is ready just as another branch of the supervisor's select wins (a flush
// deadline, a disconnect) stays there for the next turn of the loop instead
// of going down with the select's reading child.
async::awaitable<void> read_agent_batch(
    agent::AgentBridge& bridge, agent::AgentTurnCursor& cursor,
    std::optional<std::optional<agent::AgentEventBatch>>& slot) {
  auto got = co_await agent::next_agent_event(bridge, cursor);
  slot.emplace(std::move(got));
}

// Waits on the agent, the runner's disconnect request, the run's
// cancellation, the mirror's flush deadline and the stall watchdog until the
// run ends; yields its final status.
async::awaitable<Result<std::string>> supervise_agent(Supervision& s) {
  const state::RunContext& ctx = s.ctx;
  const auto stall = stall_timeout(ctx.runner.agent.kind);
  // Shared with the flushes that run beside the reader.
  auto owned_mirror = std::make_shared<RunEventMirror>(s.run_id);
  RunEventMirror& mirror = *owned_mirror;
  RunEventScope scope{ctx, s.run_id, s.bridge, s.history, s.workspace, mirror, s.send, s.end};
  scope.ending_written_out = &s.ending_written;
  scope.start = s.start;
  bool stop_requested = false;
  // Listens from here on: a disconnect asked while a batch is being handled
  // is still seen by the next select.
  const async::NotifyListener disconnect = ctx.state.disconnect.listen();
  // A batch read but not yet handled (the outer optional), or the end of the
  // agent's output (an empty inner one).
  std::optional<std::optional<agent::AgentEventBatch>> read;
  // The watchdog measures the agent's silence: only agent events (and a
  // disconnect, which asks the agent to stop) restart it, never the flush
  // timer, so a silent agent is stalled at its limit even while every flush
  // to an unreachable cloud fails.
  async::TimePoint last_activity = async::now();
  for (;;) {
    if (read) {
      std::optional<agent::AgentEventBatch> batch = std::move(*read);
      read.reset();
      if (!batch) {
        // The reader may have given up on the output (a reply line over
        // the bound): the headline says so.
        std::string headline = agent::take_agent_output_end(s.bridge);
        if (headline.empty()) headline = "agent stdout closed";
        co_return co_await fail_supervised(s, mirror, std::move(headline), crash_reason(ctx));
      }
      last_activity = async::now();
      for (agent::AgentEvent& ev : *batch) {
        auto outcome = co_await handle_run_agent_event(std::move(ev), scope);
        if (scope.ending_written) s.ending_written = true;
        if (!outcome) continue;
        if (*outcome == "completed" || *outcome == "failed") s.final_posted = true;
        co_return std::move(*outcome);
      }
      last_activity = async::now();
      continue;
    }
    std::optional<async::NotifyListener> approvals_changed;
    std::optional<async::TimePoint> stall_deadline;
    bool approvals_pending = false;
    if (ctx.approval_router) {
      approvals_changed = ctx.approval_router->change_signal().listen();
      approvals_pending = !(co_await ctx.approval_router->list_pending_approvals()).empty();
    }
    if (approvals_pending) {
      last_activity = async::now();  // waiting for a person is not silence
    } else {
      stall_deadline = last_activity + stall;
    }
    auto no_change = async::Notify().listen();
    // While a flush is out its end, not the deadline, wakes the loop: a failed
    // one has set the deadline of its retry by then.
    const bool flushing = mirror.background_flush_running();
    std::optional<async::TimePoint> flush_due;
    if (!flushing) flush_due = mirror.flush_deadline();
    auto flight = mirror.background_flush();
    auto no_flight = std::make_shared<RunEventMirror::BackgroundFlush>();
    const async::Event& flight_done = flushing ? flight->done : no_flight->done;
    auto reading = read_agent_batch(s.bridge, s.cursor, read);
    auto woke = co_await async::select_biased(
        async::when(!stop_requested, async::notified(disconnect)), async::cancelled(ctx.cancel),
        async::until(flush_due), async::task(std::move(reading)), async::until(stall_deadline),
        async::when(approvals_pending, async::notified(approvals_changed.value_or(no_change))),
        async::when(flushing, async::task(flight_done.wait())));
    switch (woke.index()) {
      case 0:
        // The agent is asked first, and the buffered events go in the
        // background: a flush to a failing cloud is retried for a long time,
        // and neither the stop nor the agent's output may wait for it.
        (void)co_await agent::agent_turn_control(s.bridge);
        co_await flush_in_background(mirror, s.send);
        stop_requested = true;
        last_activity = async::now();
        continue;
      case 1: {
        // Honoured after a disconnect too: the cloud still waits for the outcome.
        // After a disconnect the agent was asked to stop already, and its
        // answer waited for: asking again would only wait as long once more
        // for an agent that did not answer, and a cancel and a disconnect
        // come together when a runner is removed mid-run, whose removal
        // waits a bounded time for the run to end. The buffered events go
        // in the background: a failing cloud must not keep the cancelled
        // agent running.
        if (!stop_requested) (void)co_await agent::agent_turn_control(s.bridge);
        co_await flush_in_background(mirror, s.send);
        HistoryEntry line = history::Lifecycle{utc_now(), "cancelled", std::nullopt};
        (void)co_await append_history_entry(s.history, std::move(line));
        auto drain = agent::next_agent_event(s.bridge, s.cursor);
        (void)co_await async::with_timeout(std::move(drain), kCancelDrain);
        // What the background flush could not deliver goes with the ending.
        (void)co_await settle_background_flush(mirror);
        s.unsent = mirror.take_unsent();
        co_return std::string("cancelled");
      }
      case 2:
        co_await flush_in_background(mirror, s.send);
        continue;
      case 4: {
        if (read) continue;  // the agent spoke just as its limit passed
        std::string headline = fmt::format("agent stalled for {} minutes without new agent events",
                                           stall.count() / 60);
        // The stalled agent still runs, so its stderr stays open: no wait.
        co_return co_await fail_supervised(s, mirror, std::move(headline), FailureReason::Timeout,
                                           std::chrono::milliseconds(0));
      }
      default:
        // The batch is in `read`; or the pending approvals changed, or the
        // flush ended.
        continue;
    }
  }
}

// A cancel that came while the cloud had not yet taken the accept: the agent,
// whose turn has not started, is stopped, the run's ending recorded, the desk
// returned, and the cloud told.
async::awaitable<void> cancel_before_turn(const state::RunRequest& req,
                                          const state::RunContext& ctx, const OutboundSend& send,
                                          RunHoldings& hold) {
  util::log::info(kTaskTarget, "run cancelled before its agent's turn started",
                  {{"run_id", req.run_id}});
  co_await hold.stop_agent(kAgentStopGrace);
  if (hold.history) {
    HistoryEntry line =
        history::Lifecycle{utc_now(), "cancelled", std::string("cancelled before the turn")};
    (void)co_await append_history_entry(*hold.history, std::move(line));
    hold.ending_written = true;
  }
  const fs::path runner_dir = ctx.runner_dir;
  const util::Uuid run_id = req.run_id;
  auto record = [runner_dir, run_id] { record_run_summary(runner_dir, run_id, "cancelled"); };
  co_await async::spawn_blocking(record);
  hold.lease.reset();
  state::update_current_run(ctx.state, std::nullopt);
  (void)send;  // the ending has a link of its own
  cloud::ClientMsg::RunCancelled msg{req.run_id, utc_now(), std::nullopt, std::nullopt};
  cloud::ClientMsg msg_out(std::move(msg));
  co_await send_run_ending(nullptr, ending_send(ctx), std::move(msg_out));
}

// The steps after the workspace. `final_posted` tells whether the run's
// final message went out.
async::awaitable<Status> run_agent(const state::RunRequest& req, const state::RunContext& ctx,
                                   const OutboundSend& send, RunHoldings& hold,
                                   const fs::path& workspace, bool& final_posted,
                                   const async::TaskHandle<void>& accepted) {
  auto opened = co_await open_run_history(ctx.runner_dir, req.run_id);
  if (!opened.ok()) co_return Err(std::move(opened).error());
  hold.history.emplace(std::move(opened).value());
  HistoryWriter& history = *hold.history;
  HistoryEntry header = history_header(req.run_id, req.prompt, req.repo_url, utc_now());
  if (Status st = co_await append_history_entry(history, std::move(header)); !st.ok()) co_return st;
  // What the pool put back or took in the clone's configuration before this
  // run: the first history to be written after it tells it.
  if (hold.lease) {
    for (const std::string& note : hold.lease->pool_notes()) {
      HistoryEntry line = history::Lifecycle{utc_now(), "workspace_configuration", note};
      if (Status st = co_await append_history_entry(history, std::move(line)); !st.ok()) {
        co_return st;
      }
    }
  }

  state::update_current_run(
      ctx.state, ipc::CurrentRunSummary{req.run_id, std::nullopt, std::string(ipc::kRunStarting),
                                        utc_now(), 0});

  auto spawned =
      co_await agent::spawn_agent_process(req.model, ctx.runner, workspace, std::nullopt);
  if (!spawned.ok()) {
    (void)co_await accepted.join();
    // A run that fails before its supervision has no index entry.
    HistoryEntry footer =
        history::Footer{utc_now(), "failed", std::nullopt, spawned.error().message()};
    (void)co_await append_history_entry(history, std::move(footer));
    hold.ending_written = true;
    cloud::ClientMsg::RunFailed msg{req.run_id, crash_reason(ctx), spawned.error().full(),
                                    utc_now(),  std::nullopt,      std::nullopt};
    cloud::ClientMsg msg_out(std::move(msg));
    co_await record_run_ending(ctx, req.run_id, hold.accept.get(), msg_out);
    co_await send_run_ending(nullptr, ending_send(ctx), std::move(msg_out));
    final_posted = true;
    state::update_current_run(ctx.state, std::nullopt);
    co_return ok_status();
  }
  hold.bridge = std::move(spawned).value();
  agent::AgentBridge& bridge = *hold.bridge;

  agent::ProcessView view = agent::agent_process_handles(bridge);
  state::modify_observability(ctx.state,
                              [&](ipc::ObservabilitySnapshot& o) { o.agent_pid = view.pid; });
  if (hold.lease && view.pid) {
    // A restart after the daemon is killed stops this group by the lock.
    Status recorded = workspace::record_lease_agent(*hold.lease, static_cast<pid_t>(*view.pid));
    if (!recorded.ok()) {
      util::log::warn(kTaskTarget, "could not record the agent in the desk's lock file",
                      {{"run_id", req.run_id}, {"error", recorded.error()}});
    }
  } else if (!ctx.pool && view.pid) {
    // No desk, no lock file: the runner folder holds the record instead.
    Status recorded = record_run_agent(ctx.runner_dir, req.run_id, static_cast<pid_t>(*view.pid));
    if (recorded.ok()) {
      hold.agent_record_dir = ctx.runner_dir;
      hold.run_id = req.run_id;
    } else {
      util::log::warn(kTaskTarget, "could not record the agent in the runner folder",
                      {{"run_id", req.run_id}, {"error", recorded.error()}});
    }
  }
  state::modify_observability(
      ctx.state, [](ipc::ObservabilitySnapshot& o) { o.agent_subprocess_alive = true; });
  async::spawn(hold.executor, watch_agent_liveness(ctx.state, req.run_id, std::move(view.exit)));

  // The turn starts (and the agent may touch the workspace) only once the
  // cloud has the accept with the workspace as it was. A cancel does not wait
  // for a cloud that keeps refusing the accept.
  {
    auto accepting = accepted.join();
    auto woke = co_await async::select_biased(async::cancelled(ctx.cancel),
                                              async::task(std::move(accepting)));
    if (woke.index() == 0) {
      accepted.cancel();  // the cloud hears of the cancel, not of a late accept
      co_await cancel_before_turn(req, ctx, send, hold);
      final_posted = true;
      co_return ok_status();
    }
  }
  agent::AgentTurn turn{req.prompt, req.model, req.run_id};
  auto started = co_await agent::start_agent_turn(bridge, turn, workspace);
  if (!started.ok()) {
    std::string detail = co_await run_lifecycle_step(ctx, started.error().full(), bridge);
    HistoryEntry footer = history::Footer{utc_now(), "failed", std::nullopt, detail};
    (void)co_await append_history_entry(history, std::move(footer));
    hold.ending_written = true;
    cloud::ClientMsg::RunFailed msg{req.run_id, crash_reason(ctx), detail,
                                    utc_now(),  std::nullopt,      std::nullopt};
    cloud::ClientMsg msg_out(std::move(msg));
    co_await record_run_ending(ctx, req.run_id, hold.accept.get(), msg_out);
    co_await send_run_ending(nullptr, ending_send(ctx), std::move(msg_out));
    final_posted = true;
    co_await hold.stop_agent(kAgentStopGrace);
    state::update_current_run(ctx.state, std::nullopt);
    co_return ok_status();
  }
  agent::AgentTurnCursor cursor = std::move(started).value();

  std::optional<std::string> model = turn_model(cursor);
  if (model && model->empty()) model.reset();
  state::modify_observability(ctx.state, [&](ipc::ObservabilitySnapshot& o) { o.model = model; });
  std::string thread_id = agent::agent_turn_thread_id(cursor);
  // The agent works from here on: no longer "starting", whatever the cloud
  // has heard of it.
  state::modify_current_run(
      ctx.state, [](ipc::CurrentRunSummary& r) { r.status = std::string(ipc::kRunRunning); });
  cloud::ClientMsg::RunStarted started_msg{req.run_id, thread_id, utc_now(), model};
  cloud::ClientMsg started_msg_out(std::move(started_msg));
  auto start = std::make_shared<RunStartPost>(
      cloud::RunnerOutbound{util::Uuid::new_v4(), std::move(started_msg_out)});
  start->before = hold.accept;
  // In the background, as the events go: a cloud that refuses it must not
  // keep the agent's output unread.
  auto started_post =
      async::spawn(hold.executor, post_run_started(ctx.outbound, start, req.run_id));
  const OutboundSend run_send = after_start_post(send, started_post);
  const EndingSend run_end = after_start_ending(ending_send(ctx), started_post, ctx.outbound);
  HistoryEntry started_line = history::Lifecycle{utc_now(), "started", thread_id};
  if (Status st = co_await append_history_entry(history, std::move(started_line)); !st.ok()) {
    co_return st;
  }

  bool& ending_written = hold.ending_written;
  Supervision sup{ctx,      req.run_id, bridge,       cursor,         history, workspace,
                  run_send, run_end,    final_posted, ending_written, start};
  auto supervised = co_await supervise_agent(sup);
  if (!supervised.ok()) co_return Err(std::move(supervised).error());
  std::string final_status = std::move(supervised).value();

  co_await hold.stop_agent(kAgentStopGrace);
  if (!ending_written) {
    ending_written = true;
    util::Uuid run_id = req.run_id;
    fs::path runner_dir = ctx.runner_dir;
    auto record = [runner_dir, run_id, final_status] {
      record_run_summary(runner_dir, run_id, final_status);
    };
    co_await async::spawn_blocking(record);
  }
  // Whatever the ending, the desk keeps salvage on: a completed run's
  // uncommitted files are the agent's work too, and cleaning would lose them.
  if (final_status == "cancelled") {
    auto [tokens, model_now] = current_tokens_and_model(ctx);
    cloud::ClientMsg::RunCancelled msg{req.run_id, utc_now(), tokens, model_now};
    cloud::ClientMsg msg_out(std::move(msg));
    co_await record_run_ending(ctx, req.run_id, start.get(), msg_out);
    // The desk goes back before the cloud hears of the cancellation.
    hold.lease.reset();
    state::update_current_run(ctx.state, std::nullopt);
    std::vector<cloud::MirroredRunEvent> unsent = std::move(sup.unsent);
    auto ending = run_end(std::move(unsent), std::move(msg_out));
    (void)co_await std::move(ending);  // a failure is the link's to log
    final_posted = true;
  } else {
    state::update_current_run(ctx.state, std::nullopt);
  }
  co_return ok_status();
}

bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

// The ending of a run whose task was cancelled (the daemon is stopping; the
// drain has told the cloud): its footer and index entry, the agent's group
// stopped, and the desk returned with its work salvaged, all within the
// daemon's stop bound.
async::awaitable<void> end_interrupted_run(const state::RunRequest& req,
                                           const state::RunContext& ctx, RunHoldings& hold) {
  if (hold.history && !hold.ending_written) {
    history::Footer footer{utc_now(), "failed", std::nullopt, std::string(kInterruptedRunDetail)};
    (void)co_await write_run_ending(ctx, *hold.history, req.run_id, std::move(footer));
    hold.ending_written = true;
  }
  co_await hold.stop_agent(std::chrono::seconds(1));
  if (hold.lease) {
    hold.lease.reset();
    // The return (and its salvage) is the pool owner's; it has handled it
    // once it answers a request sent after it.
    if (ctx.pool) {
      auto settled = ctx.pool->query_owner_snapshot();
      (void)co_await async::with_timeout(std::move(settled), kInterruptedReturnLimit);
    }
  }
  state::update_current_run(ctx.state, std::nullopt);
}

}  // namespace

std::chrono::seconds stall_timeout(config::AgentKind kind) {
  return kind == config::AgentKind::Codex ? kCodexStallTimeout : kAgentStallTimeout;
}

async::awaitable<Status> run_assigned(state::RunRequest request,
                                      std::shared_ptr<const state::RunContext> context) {
  const state::RunContext& ctx = *context;
  OutboundSend send = outbound_send(ctx);
  RunHoldings hold;
  hold.executor = co_await boost::asio::this_coro::executor;

  auto workspace = co_await prepare_run_workspace(request, ctx, send, hold);
  if (!workspace) co_return ok_status();

  // The probe and the accept go on while the history opens and the agent
  // process starts: a run's pick-up is then little more than its lease.
  hold.accept = new_accept_post(request.run_id);
  auto accepted = async::spawn(hold.executor,
                               accept_run(ctx.outbound, hold.accept, request.run_id, *workspace));
  bool final_posted = false;
  Status st;
  bool interrupted = false;
  try {
    st = co_await run_agent(request, ctx, send, hold, *workspace, final_posted, accepted);
  } catch (const boost::system::system_error& e) {
    if (!is_cancellation(e)) throw;
    interrupted = true;
  }
  if (interrupted) {
    // Cancelled from outside: the ending is written anyway, without the
    // cancellation cutting each of its steps short.
    co_await boost::asio::this_coro::reset_cancellation_state();
    util::log::info(kTaskTarget, "run interrupted; writing its ending",
                    {{"run_id", request.run_id}});
    co_await end_interrupted_run(request, ctx, hold);
    co_return ok_status();
  }
  (void)co_await accepted.join();
  if (st.ok()) co_return st;
  // Stop the agent now rather than leave it to the holdings' own task.
  co_await hold.stop_agent(std::chrono::seconds(1));
  if (!final_posted) co_return st;  // the wrapper reports it as an internal failure
  util::log::error(kTaskTarget, fmt::format("run {} failed after its outcome was sent: {}",
                                            request.run_id, st.error().full()));
  state::update_current_run(ctx.state, std::nullopt);
  co_return ok_status();
}

}  // namespace korvel::run
