#include "daemon/runner_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "daemon/auto_update.h"
#include "daemon/background_tasks.h"
#include "daemon/chat_runtime.h"
#include "daemon/ipc_service.h"
#include "daemon/runner_removal.h"
#include "run/history.h"
#include "run/history_read.h"
#include "run/recovery.h"
#include "run/run_standing.h"
#include "run/runs_index.h"
#include "state/log_target.h"
#include "state/open_chat_turns.h"
#include "state/run_endings.h"
#include "util/async/blocking.h"
#include "util/async/runtime.h"
#include "util/async/select.h"
#include "util/async/timeout.h"
#include "util/log.h"

namespace korvel::daemon {

namespace log = util::log;

namespace {

constexpr std::string_view kLoopTarget = state::kSupervisorLogTarget;
// How long a new session's messages wait for what waited for the link.
constexpr std::chrono::seconds kSessionFlushLimit{15};
// How long a redelivered assignment waits for the run in flight that has
// ended here and is still sending its ending: that try's own bound and the
// events' flush before it.
constexpr std::chrono::seconds kEndingRunLimit = state::kEndingTryLimit + kSessionFlushLimit;
// How long an assignment waits for the slot of a run that has ended here and
// whose task is still closing (returning its desk): the cloud hands out the
// next run the moment it has the last one's ending.
constexpr std::chrono::seconds kClosingRunWait{10};
// How long a chat session's warm-up or message waits for the report of the
// turn a killed daemon lost there: a few of the report's tries, short enough
// that the loop's other messages are not held up long.
constexpr std::chrono::seconds kLostChatReportWait{5};

struct RunSlot {
  util::Uuid run_id;
  async::CancellationToken cancel;
  async::OneshotReceiver<bool> done;
  util::Timestamp admitted_at;  // an earlier attempt's ending in the history is older
};

class RunnerLoop {
 public:
  // `in` is the coroutine's own argument, alive for as long as the loop: the
  // loop works on it there rather than keeping a second copy for the runner's
  // whole life.
  explicit RunnerLoop(RunnerLoopInputs& in) : in_(in) {
    // The loop must not keep its own mailbox open: once every sender is gone
    // the mailbox closes and the loop ends.
    in_.instance.mailbox_tx = {};
  }

  boost::asio::awaitable<void> run() {
    executor_ = co_await boost::asio::this_coro::executor;
    chat_.emplace(executor_, chat_inputs());
    // Runs a killed daemon left open are closed in the runner's record now,
    // and with the cloud once the session is open (unless it redelivers them).
    // (In a block: what a coroutine names lives as long as its scope, and this
    // one lasts as long as the runner.)
    {
      auto close_lost = [dir = in_.instance.data_dir] { return run::close_lost_runs(dir); };
      lost_runs_ = std::make_shared<run::LostRuns>(in_.instance.data_dir,
                                                   co_await async::spawn_blocking(close_lost));
    }
    // Endings an earlier daemon could not hand to the cloud go out once the
    // session is open.
    if (const auto& endings = in_.instance.outbound.endings) {
      auto pending = [dir = in_.instance.data_dir] { return state::pending_run_endings(dir); };
      for (const util::Uuid& id : co_await async::spawn_blocking(pending)) endings->add(id);
    }
    // So are the chat messages it admitted whose turns' endings never reached
    // the cloud.
    {
      auto open_turns = [dir = in_.instance.data_dir, admissions = in_.instance.chat_admissions] {
        return state::lost_chat_messages(dir, admissions.get());
      };
      std::vector<state::OpenChatTurn> lost = co_await async::spawn_blocking(open_turns);
      // Nothing of a lost turn runs on beside the next turns, whether the
      // cloud goes on with its chat or hears that the turn was lost.
      if (const auto& end = in_.handles->services->end_lost_chat_turn) {
        for (const state::OpenChatTurn& turn : lost) co_await end(*in_.instance.config, turn);
      }
      lost_chat_turns_ = std::make_shared<state::LostChatTurns>(std::move(lost));
    }
    while (!exit_) {
      async::OneshotReceiver<bool> no_run;
      async::OneshotReceiver<bool> no_chat;
      auto& run_done = run_ ? run_->done : no_run;
      async::OneshotReceiver<bool>* chat_done = chat_->completion();
      auto woke = co_await async::select_biased(
          async::when(run_.has_value(), async::recv(run_done)),
          async::when(chat_done != nullptr, async::recv(chat_done ? *chat_done : no_chat)),
          async::recv(in_.mailbox));
      if (woke.index() == 0) {
        co_await close_run_slot();
        continue;
      }
      if (woke.index() == 1) {
        chat_->ended();
        continue;
      }
      std::optional<cloud::MailboxEntry>& entry = std::get<2>(woke);
      if (!entry) break;
      // Held until its acknowledgement is sent, which the daemon's stop waits
      // for. Once the stop is ending the sessions, an entry is left unhandled
      // and unacknowledged: the cloud offers it to the next daemon.
      std::optional<state::EntriesInHand::Hold> in_hand = in_.instance.entries_in_hand->take();
      if (!in_hand) {
        log::debug(kLoopTarget, "mailbox entry left for the next daemon: the daemon is stopping");
        continue;
      }
      co_await handle(std::move(*entry));
    }
    set_connected(in_.instance.state, false);
    if (exit_) {
      // The session loop takes the closed mailbox as the runner's end, not as
      // a fault of the daemon. It is not woken here: its next poll still
      // carries the acknowledgement of the entry that ended the loop.
      in_.instance.teardown->store(true);
    }
    co_await deactivate_runner(*in_.handles, in_.instance.runner_id, in_.instance.state.record);
  }

 private:
  boost::asio::awaitable<void> handle(cloud::MailboxEntry entry) {
    bool acknowledge = true;
    cloud::ServerMsg& msg = entry.message;
    if (auto* welcome = msg.get_if<cloud::ServerMsg::Welcome>()) {
      on_welcome(*welcome);
      // What waited for the link goes out before the session's messages are
      // acted on: the cloud hears how a run ended before it is asked about it.
      co_await flush_before_session();
      // Every welcome tries again what the cloud has not yet confirmed.
      if (lost_runs_ && !lost_runs_->empty() && lost_runs_->start_reporting()) {
        async::spawn(executor_, run::report_lost_runs(lost_runs_, in_.instance.outbound));
      }
      if (lost_chat_turns_ && !lost_chat_turns_->empty()) {
        async::spawn(executor_, state::report_lost_chat_turns(
                                    in_.instance.data_dir, lost_chat_turns_, in_.instance.outbound,
                                    in_.instance.chat_admissions, run::kRedeliverySettle));
      }
    } else if (auto* assign = msg.get_if<cloud::ServerMsg::Assign>()) {
      acknowledge = co_await on_assign(std::move(*assign));
    } else if (auto* cancel = msg.get_if<cloud::ServerMsg::Cancel>()) {
      co_await on_cancel(*cancel);
    } else if (auto* decide = msg.get_if<cloud::ServerMsg::Decide>()) {
      if (in_.instance.approval_router) {
        auto resolved = co_await in_.instance.approval_router->resolve_cloud_decision(
            decide->run_id, decide->approval_id, decide->decision);
        (void)resolved;  // an unknown approval is not an error here
      }
      publish_status_change(in_.instance.state);
    } else if (auto* chat_decide = msg.get_if<cloud::ServerMsg::ChatDecide>()) {
      if (in_.instance.approval_router) {
        auto resolved = co_await in_.instance.approval_router->resolve_approval(
            chat_decide->chat_session_id, chat_decide->local_approval_id, chat_decide->decision,
            ipc::ApprovalSource::Cloud);
        (void)resolved;
      }
      publish_status_change(in_.instance.state);
    } else if (msg.is<cloud::ServerMsg::ConfigPush>()) {
      log::info(kLoopTarget, "config_push received (deferred)");
    } else if (msg.is<cloud::ServerMsg::Ping>()) {
      // The long poll acknowledges pings itself; one made by hand is harmless.
      log::debug(kLoopTarget, "ping arrived at the runner loop; nothing to do");
    } else if (msg.is<cloud::ServerMsg::ForceRefresh>()) {
      log::debug(kLoopTarget,
                 "ForceRefresh arrived at RunnerLoop; HttpLoop should have handled it");
    } else if (auto* resume = msg.get_if<cloud::ServerMsg::ResumeAck>()) {
      log::info(kLoopTarget, "cloud acked run resume",
                {{"run_id", resume->run_id.to_string()},
                 {"last_seq", resume->last_seq ? std::to_string(*resume->last_seq) : "none"},
                 {"status", resume->status}});
    } else if (auto* revoke = msg.get_if<cloud::ServerMsg::Revoke>()) {
      log::warn(kLoopTarget, "runner revoke received; loop will exit");
      // The runner stays configured: the status says why it stopped.
      in_.instance.state.record->end_reason.set(
          revoke->reason.empty() ? std::string("revoked by the cloud")
                                 : fmt::format("revoked by the cloud: {}", revoke->reason));
      exit_ = true;
    } else if (auto* remove = msg.get_if<cloud::ServerMsg::RemoveRunner>()) {
      acknowledge = co_await on_remove(*remove);
    } else if (auto* warm = msg.get_if<cloud::ServerMsg::ChatWarm>()) {
      acknowledge = co_await lost_chat_turn_reported(warm->chat_session_id);
      if (acknowledge) {
        auto routing = chat_->on_warm(std::move(*warm), runner_busy_for_chat());
        acknowledge = co_await std::move(routing);
      }
    } else if (auto* user = msg.get_if<cloud::ServerMsg::ChatUserMessage>()) {
      if (!admitted_already(*user)) {
        acknowledge = co_await lost_chat_turn_reported(user->chat_session_id);
        if (acknowledge) {
          auto routing = chat_->on_user_message(std::move(*user), runner_busy_for_chat());
          acknowledge = co_await std::move(routing);
        }
      }
    } else if (auto* chat_cancel = msg.get_if<cloud::ServerMsg::ChatCancel>()) {
      acknowledge = co_await chat_->on_cancel(*chat_cancel);
    } else if (auto* chat_close = msg.get_if<cloud::ServerMsg::ChatClose>()) {
      acknowledge = co_await chat_->on_close(*chat_close);
    }
    if (acknowledge && entry.stream_id) {
      in_.instance.ack_tx.send(std::move(*entry.stream_id));
    } else if (!acknowledge && in_.instance.refused_frames) {
      // Left for the cloud to offer again: that offer is new to the seen set.
      in_.instance.refused_frames->add(std::move(entry.mid));
    }
  }

  // A message this runner admitted, handed out again because the cloud never
  // had its acknowledgement (a daemon killed before it left, whether the
  // message's turn was still running, had completed or had not begun):
  // acknowledged now and not run again, for the agent would act on it twice.
  // A turn of it the killed daemon lost is reported as any lost turn is; one
  // that completed is not.
  bool admitted_already(const cloud::ServerMsg::ChatUserMessage& user) const {
    const auto& admissions = in_.instance.chat_admissions;
    if (!admissions || !admissions->admitted(user.message_id)) return false;
    log::info(kLoopTarget,
              "chat message handed out again; it was admitted here and is not run again",
              {{"chat_session_id", user.chat_session_id.to_string()},
               {"message_id", user.message_id.to_string()}});
    return true;
  }

  // The cloud speaks to a session a killed daemon left mid-turn before its
  // lost turn was reported. The report names no message, so one that came
  // after the session's next turn began would end that turn: it goes first,
  // and the warm or message waits for it. If the cloud does not take it in
  // kLostChatReportWait, the warm or message is left unacknowledged (the
  // cloud offers it again) rather than run ahead of the report; the report
  // goes on trying.
  boost::asio::awaitable<bool> lost_chat_turn_reported(const util::Uuid& chat_session_id) {
    if (!lost_chat_turns_) co_return true;
    std::optional<async::Event> reported = lost_chat_turns_->report_of(chat_session_id);
    if (!reported) co_return true;
    if (std::optional<state::OpenChatTurn> turn = lost_chat_turns_->start_report(chat_session_id)) {
      async::spawn(executor_, state::report_lost_chat_turn(in_.instance.data_dir, lost_chat_turns_,
                                                           in_.instance.outbound,
                                                           in_.instance.chat_admissions, *turn));
    }
    auto waited = co_await async::with_timeout(reported->wait(), kLostChatReportWait);
    if (waited) co_return true;
    log::info(kLoopTarget,
              "chat request left for the cloud to offer again: the lost turn of its session is "
              "not reported yet",
              {{"chat_session_id", chat_session_id.to_string()}});
    co_return false;
  }

  void on_welcome(const cloud::ServerMsg::Welcome& welcome) {
    const state::DaemonSharedState& state = in_.instance.state;
    if (welcome.protocol_version != cloud::kProtocolVersion) {
      log::warn(kLoopTarget, "protocol version mismatch",
                {{"server", welcome.protocol_version}, {"local", cloud::kProtocolVersion}});
    }
    if (welcome.heartbeat_interval_secs != 0) {
      state.heartbeat_interval_tx.send_replace(welcome.heartbeat_interval_secs);
    }
    if (welcome.latest_runner_version || welcome.min_runner_version) {
      log::info(kLoopTarget, "received runner version advisory from cloud",
                {{"latest", welcome.latest_runner_version.value_or("")},
                 {"min", welcome.min_runner_version.value_or("")}});
    }
    state.record->version_advisory.set(
        state::VersionAdvisory{welcome.latest_runner_version, welcome.min_runner_version});
    set_connected(state, true);
    if (welcome.latest_runner_version) {
      maybe_start_auto_update(executor_, *welcome.latest_runner_version, KORVEL_VERSION, state,
                              *in_.handles);
    }
  }

  ChatRuntimeInputs chat_inputs() const {
    ChatRuntimeInputs c;
    c.body = in_.handles->services->run_chat_session;
    c.outbound = in_.instance.outbound;
    c.runner = in_.instance.config;
    c.runner_id = in_.instance.runner_id;
    c.runner_dir = in_.instance.data_dir;
    c.state = in_.instance.state;
    c.approval_router = in_.instance.approval_router;
    if (in_.pool) {
      c.workdir = in_.pool->repo;
      c.pool = in_.pool->pool;
    }
    c.work = in_.handles->work;
    c.drain = in_.instance.chat_drain;
    c.admissions = in_.instance.chat_admissions;
    return c;
  }

  // A run in flight takes a runner that is not pooled away from chat.
  bool runner_busy_for_chat() const { return !in_.pool && run_.has_value(); }

  // True when the entry is acknowledged (it named this runner).
  boost::asio::awaitable<bool> on_remove(const cloud::ServerMsg::RemoveRunner& remove) {
    const util::Uuid& self = in_.instance.runner_id;
    if (remove.runner_id != self) {
      log::warn(kLoopTarget,
                fmt::format("received RemoveRunner for {}, but this loop is {}; ignoring",
                            remove.runner_id.to_string(), self.to_string()));
      co_return false;
    }
    const bool asked_here = remove.reason == kLocalRemovalReason;
    if (asked_here) {
      // The user's own doing: nothing is wrong.
      log::info(kLoopTarget, fmt::format("runner {} removed locally", self.to_string()));
    } else {
      log::warn(kLoopTarget, fmt::format("cloud removed runner {}: {}", self.to_string(),
                                         remove.reason.value_or("(no reason)")));
    }
    RunnerRemoval removal;
    removal.handles = *in_.handles;
    removal.runner_id = self;
    removal.record = in_.instance.state.record;
    removal.name = in_.instance.name;
    removal.data_dir = in_.instance.data_dir;
    removal.outbound = in_.instance.outbound;
    removal.asked_here = asked_here;
    if (in_.pool) removal.repo = in_.pool->repo;
    // Before the run hears of its cancel: its ending is the removal's now.
    if (removal.outbound.endings) removal.outbound.endings->set_removing();
    if (run_) {
      run_->cancel.cancel();
      removal.run_done = std::move(run_->done);
      run_.reset();
    }
    removal.chat_done = co_await chat_->close_and_shutdown();
    removal.chat_drain = in_.instance.chat_drain;
    in_.instance.teardown->store(true);
    auto removing = remove_runner_locally(std::move(removal));
    co_await std::move(removing);
    exit_ = true;
    co_return true;
  }

  void spawn_assign_nack(const util::Uuid& run_id, std::string detail) {
    async::spawn(executor_, nack_rejected_assign(in_.instance.outbound, run_id, std::move(detail)));
  }

  // The posts held while the link was paused, then the endings the cloud has
  // not taken; each bounded, so a cloud that takes sessions but not posts
  // holds up the runner no longer than that.
  boost::asio::awaitable<void> flush_before_session() {
    const state::OutboundSender& out = in_.instance.outbound;
    if (out.hold) {
      auto drained = out.hold->wait_drained();
      const bool done = co_await async::with_timeout(std::move(drained), kSessionFlushLimit);
      if (!done) {
        log::warn(kLoopTarget, "posts held while disconnected still going out; going on",
                  {{"held", out.hold->held()}});
      }
    }
    if (out.endings && !out.endings->empty()) {
      auto pass = state::deliver_pending_endings(out.endings, out);
      (void)co_await async::with_timeout(std::move(pass), kSessionFlushLimit);
      start_reporting_endings();
    }
  }

  void start_reporting_endings() {
    const state::OutboundSender& out = in_.instance.outbound;
    if (!out.endings || out.endings->empty()) return;
    if (out.endings->start_reporting()) {
      async::spawn(executor_, state::report_run_endings(out.endings, out));
    } else {
      out.endings->kick();
    }
  }

  // The run in flight's task is done: the runner is free again.
  boost::asio::awaitable<void> close_run_slot() {
    remember_ended(run_->run_id);
    auto forget = [dir = in_.instance.data_dir, id = run_->run_id] {
      run::forget_admitted_run(dir, id);
    };
    run_.reset();
    co_await async::spawn_blocking(forget);
    start_reporting_endings();
  }

  // `op` to its end; false when `limit` passed first, or the daemon's stop
  // (or the runner's removal) began: an entry that waits on the cloud must
  // not hold up the stop, which lets the entry in hand finish.
  template <typename Branch>
  boost::asio::awaitable<bool> unless_stopped(Branch op, std::chrono::seconds limit) {
    const state::RunnerInstance& inst = in_.instance;
    auto woke = co_await async::select_biased(
        std::move(op), async::fired(inst.chat_drain->requested),
        async::task(inst.entries_in_hand->wait_closed()), async::after(limit));
    co_return woke.index() == 0;
  }

  // The run in flight has ended here already: this attempt's history says
  // so (its footer), or its ending is kept. Its task is then only keeping
  // and sending that ending (the footer comes first), so asking the memory
  // alone would miss the moment in between.
  boost::asio::awaitable<bool> run_in_flight_has_ended() {
    const std::shared_ptr<state::RunEndings>& endings = in_.instance.outbound.endings;
    if (!endings) co_return false;
    const util::Uuid id = run_->run_id;
    if (endings->contains(id) || endings->find(id) || endings->taken(id)) co_return true;
    auto footer = [dir = in_.instance.data_dir, id] { return run::run_history_ended_at(dir, id); };
    const std::optional<util::Timestamp> ended = co_await async::spawn_blocking(footer);
    if (!ended || !run_) co_return false;
    co_return *ended >= run_->admitted_at;
  }

  // An assignment of a run that has ended here: no agent starts, and its
  // ending is posted again, from what is kept of it (the very post the cloud
  // took, when it took it from this daemon) or rebuilt from its history:
  // the cloud that hands an ended run out has not heard how it ended. True
  // (acknowledged) once the cloud has the ending, so that it never sees the
  // assignment answered before it knows how the run ended; false when the
  // cloud does not take it now (or the daemon stops meanwhile), which leaves
  // the assignment for the cloud to offer again and the ending to the
  // reporter.
  boost::asio::awaitable<bool> on_ended_run_assigned(const util::Uuid& run_id,
                                                     run::RunStanding standing) {
    const state::OutboundSender& out = in_.instance.outbound;
    if (!out.endings || !standing.ending) {
      log::info(kLoopTarget, "assign for a run that has ended here; acknowledged, not run again",
                {{"run_id", run_id.to_string()}});
      co_return true;
    }
    if (standing.kind == run::RunStanding::Kind::EndedFooterOnly) {
      // Nothing of the run's own ending is left here (its task is done), so
      // the one rebuilt cannot stand beside it under its key.
      auto keep = [out, ending = std::move(*standing.ending)]() mutable {
        state::record_run_ending_now(out, std::move(ending));
      };
      co_await async::spawn_blocking(std::move(keep));
    }
    log::info(kLoopTarget,
              "assign for a run that has ended here; its ending is sent again, the run is not",
              {{"run_id", run_id.to_string()}});
    out.endings->add(run_id);
    // Sent here rather than left to the reporter, whose pass may have begun
    // before the ending was added; the pass lock keeps the two from posting
    // together.
    auto pass = async::task(state::deliver_pending_endings(out.endings, out));
    (void)co_await unless_stopped(std::move(pass), kSessionFlushLimit);
    if (!out.endings->contains(run_id)) co_return true;
    start_reporting_endings();
    log::warn(kLoopTarget,
              "assign for a run that has ended here; the cloud has not taken its ending, so the "
              "assignment is left for the cloud to offer again",
              {{"run_id", run_id.to_string()}});
    co_return false;
  }

  // True when the assignment is acknowledged: admitted, or one this runner
  // has run already (in flight or ended).
  boost::asio::awaitable<bool> on_assign(cloud::ServerMsg::Assign assign) {
    const std::string run_id = assign.run_id.to_string();
    // Handed out again (a redelivery, a reconnect): the run goes on, once.
    if (run_ && run_->run_id == assign.run_id) {
      if (!co_await run_in_flight_has_ended()) {
        log::info(kLoopTarget, "assign for the run in flight; acknowledged, not run again",
                  {{"run_id", run_id}});
        co_return true;
      }
      // Answered as that of an ended run once its task has tried its ending:
      // until then the run's own post and this answer could cross.
      if (!co_await unless_stopped(async::recv(run_->done), kEndingRunLimit)) {
        // Its task may have more to do once its ending is out (the desk's
        // return): the ending the cloud took is answered as any ended run's.
        if (auto posted = in_.instance.outbound.endings->taken(assign.run_id)) {
          run::RunStanding ended{run::RunStanding::Kind::Ended, std::move(posted)};
          co_return co_await on_ended_run_assigned(assign.run_id, std::move(ended));
        }
        log::warn(kLoopTarget,
                  "assign for a run that is sending its ending; left for the cloud to offer again",
                  {{"run_id", run_id}});
        co_return false;
      }
      co_await close_run_slot();
    }
    // A run a killed daemon lost runs again when the cloud hands it out;
    // one that ended here never does.
    if (!lost_runs_ || !lost_runs_->contains(assign.run_id)) {
      run::RunStanding standing = co_await standing_of(assign.run_id);
      if (standing.kind != run::RunStanding::Kind::Unknown) {
        co_return co_await on_ended_run_assigned(assign.run_id, std::move(standing));
      }
    }
    // The runner's chat-turn cell covers the desktop's turns too, which this
    // loop does not route: on a runner without a pool they may work in the
    // runner's own folder.
    if (!in_.pool && state::chat_turn_active(in_.instance.state)) {
      log::warn(kLoopTarget,
                "assign received while chat is active on a non-pooled runner; rejecting",
                {{"run_id", run_id}});
      spawn_assign_nack(assign.run_id, "assign rejected: a chat turn is active on this runner");
      co_return false;
    }
    if (!in_.pool && chat_->exists()) {
      if (chat_->turn_active()) {
        log::warn(kLoopTarget,
                  "assign received while chat is active on a non-pooled runner; rejecting",
                  {{"run_id", run_id}});
        spawn_assign_nack(assign.run_id, "assign rejected: a chat turn is active on this runner");
        co_return false;
      }
      co_await chat_->shutdown();
    }
    if (run_ && co_await run_in_flight_has_ended()) {
      // Its agent is done and its ending sent (or kept for the reporter):
      // only its task's closing steps hold the slot, so the next run waits
      // for them rather than failing.
      log::debug(kLoopTarget, "assign waits for the closing run's slot",
                 {{"run_id", run_id}, {"closing", run_->run_id.to_string()}});
      if (co_await unless_stopped(async::recv(run_->done), kClosingRunWait)) {
        co_await close_run_slot();
      }
    }
    if (run_) {
      const std::string in_flight = run_->run_id.to_string();
      log::warn(kLoopTarget, "assign received while a run is already in flight; rejecting",
                {{"run_id", run_id}, {"in_flight", in_flight}});
      spawn_assign_nack(
          assign.run_id,
          fmt::format("assign rejected: run {} is still in flight on this runner", in_flight));
      co_return false;
    }
    if (lost_runs_) lost_runs_->claim(assign.run_id);  // handed out again: it runs again
    // Before the run's first step (a lease, a clone): a daemon killed at any
    // point from here on leaves the next one the run to close and report.
    auto admit = [dir = in_.instance.data_dir, id = assign.run_id] {
      return run::record_admitted_run(dir, id);
    };
    Status recorded = co_await async::spawn_blocking(admit);
    if (!recorded.ok()) {
      log::warn(kLoopTarget, "could not record the admitted run",
                {{"run_id", run_id}, {"error", recorded.error().full()}});
    }
    start_run(std::move(assign));
    co_return true;
  }

  void start_run(cloud::ServerMsg::Assign assign) {
    auto [done_tx, done_rx] = async::oneshot<bool>();
    async::CancellationToken cancel;
    const util::Timestamp now = util::system_clock().now();
    run_ = RunSlot{assign.run_id, cancel, std::move(done_rx), now};

    ipc::CurrentRunSummary current;
    current.run_id = assign.run_id;
    current.status = "preparing";
    current.started_at = now;
    update_current_run(in_.instance.state, current);

    auto context = std::make_shared<state::RunContext>();
    context->runner_dir = in_.instance.data_dir;
    // The runner's own record holds its one-runner configuration; the run gets
    // the whole one (the context file refresh reads it).
    context->config = in_.handles->daemon_state.record->config.get();
    context->runner = *in_.instance.config;
    context->state = in_.instance.state;
    context->approval_router = in_.instance.approval_router;
    context->cancel = cancel;
    if (in_.pool) context->pool = in_.pool->pool;
    context->outbound = in_.instance.outbound;
    state::RunRequest request{std::move(assign.prompt), std::move(assign.repo_url),
                              std::move(assign.git_work_branch),
                              std::move(assign.expected_codex_model), assign.run_id};
    state::RunExecutor executor = in_.handles->services->run_assigned;
    if (!executor) {
      executor = [](state::RunRequest,
                    std::shared_ptr<const state::RunContext>) -> boost::asio::awaitable<Status> {
        co_return Err(Error("this daemon cannot execute runs"));
      };
    }
    auto body = run_task_wrapper(std::move(executor), std::move(request), std::move(context),
                                 std::move(done_tx));
    if (in_.handles->work) {
      in_.handles->work->spawn(std::move(body));
    } else {
      async::spawn(executor_, std::move(body));
    }
  }

  boost::asio::awaitable<void> on_cancel(const cloud::ServerMsg::Cancel& cancel) {
    log::info(kLoopTarget, "cancel received",
              {{"run_id", cancel.run_id.to_string()}, {"reason", cancel.reason.value_or("")}});
    if (run_ && run_->run_id == cancel.run_id) {
      run_->cancel.cancel();
      co_return;
    }
    // Its ending went out already (a cancel that crossed it): the cancel is
    // acknowledged, and nothing more is said of the run.
    const run::RunStanding standing = co_await standing_of(cancel.run_id);
    if (standing.kind != run::RunStanding::Kind::Unknown) {
      log::info(kLoopTarget, "cancel for a run that has ended; nothing to stop",
                {{"run_id", cancel.run_id.to_string()}});
      // Asked again while its ending (or an earlier answer to a cancel)
      // still waits: the reporter tries it now rather than at its next turn.
      const auto& endings = in_.instance.outbound.endings;
      if (endings && endings->contains(cancel.run_id)) start_reporting_endings();
      co_return;
    }
    if (run_) {
      log::warn(kLoopTarget,
                fmt::format("cancel for run {} but active run is {}; acknowledging stopped target",
                            cancel.run_id.to_string(), run_->run_id.to_string()));
    }
    co_await acknowledge_cancel(in_.instance.outbound, cancel.run_id);
    start_reporting_endings();
  }

  void remember_ended(const util::Uuid& run_id) {
    if (ended_runs_.size() >= kEndedRunsKept) ended_runs_.erase(ended_runs_.begin());
    ended_runs_.push_back(run_id);
  }

  // What is known here of the run (run_standing). One this daemon ended and
  // whose every record is gone (the disk refused them, the cloud took its
  // ending) counts as ended with nothing to send but what its history says.
  boost::asio::awaitable<run::RunStanding> standing_of(const util::Uuid& run_id) {
    std::optional<util::Uuid> in_flight;
    if (run_) in_flight = run_->run_id;
    auto look_up = [dir = in_.instance.data_dir, run_id, in_flight,
                    endings = in_.instance.outbound.endings] {
      return run::run_standing(dir, run_id, endings.get(), in_flight);
    };
    run::RunStanding standing = co_await async::spawn_blocking(look_up);
    if (standing.kind == run::RunStanding::Kind::Unknown &&
        std::find(ended_runs_.begin(), ended_runs_.end(), run_id) != ended_runs_.end()) {
      standing.kind = run::RunStanding::Kind::EndedFooterOnly;
    }
    co_return standing;
  }

  // The last runs ended here, for cancels that cross their ending.
  static constexpr std::size_t kEndedRunsKept = 64;
  std::vector<util::Uuid> ended_runs_;

  RunnerLoopInputs& in_;
  async::executor executor_;
  std::shared_ptr<run::LostRuns> lost_runs_;
  std::shared_ptr<state::LostChatTurns> lost_chat_turns_;
  std::optional<RunSlot> run_;
  std::optional<ChatRuntime> chat_;
  bool exit_ = false;
};

}  // namespace

boost::asio::awaitable<void> deactivate_runner(state::DaemonHandles handles, util::Uuid runner_id,
                                               std::shared_ptr<const state::StateRecord> record) {
  std::optional<state::RunnerInstance> inst = handles.registry->find(runner_id);
  if (record && (!inst || inst->state.record != record)) co_return;
  // A runner that ended for good stays in the status with its reason.
  if (inst && inst->state.record->end_reason.get()) {
    handles.ended->insert(runner_id, inst->state);
    publish_status_change(inst->state);
  }
  handles.registry->erase(runner_id);
  {
    auto mailboxes = co_await handles.mailboxes->write();
    mailboxes->erase(runner_id);
  }
  {
    auto runners = co_await handles.runners->write();
    runners->erase(runner_id);
  }
}

boost::asio::awaitable<void> run_runner_loop(RunnerLoopInputs in) {
  RunnerLoop loop(in);
  co_await loop.run();
}

}  // namespace korvel::daemon
