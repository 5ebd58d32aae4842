#include "chat/chat_turn.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <iterator>
#include <memory>
#include <utility>
#include <variant>

#include "agents/agent_bridge.h"
#include "chat/chat_session.h"
#include "chat/chat_steps.h"
#include "chat/chat_timing.h"
#include "cloud/client_msg.h"
#include "config/agent_kind.h"
#include "run/approval_policy.h"
#include "state/chat_agent_sessions.h"
#include "state/log_target.h"
#include "state/open_chat_turns.h"
#include "state/outbound_sender.h"
#include "state/shared_state.h"
#include "util/async/async.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/text.h"
#include "util/time.h"
#include "workspace/chat_cwd.h"

namespace korvel::chat {
namespace {

namespace fs = std::filesystem;
namespace cmd = state::chat_command;

util::Timestamp chat_now() { return util::system_clock().now(); }

// Unicode characters of a text (an ill-formed sequence counts as one).
std::uint64_t unicode_chars(std::string_view text) {
  std::uint64_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) {
    pos += std::max<std::size_t>(1, util::decode_utf8_at(text, pos).length);
  }
  return n;
}

// By the event's alternative, in declaration order: a kind added to the
// event stops the build here until it has its name.
constexpr std::string_view kAgentEventNames[] = {"run_started",     "raw",       "approval_request",
                                                 "awaiting_reauth", "completed", "failed"};
static_assert(std::size(kAgentEventNames) == std::variant_size_v<agent::AgentEvent>);

std::string_view agent_event_name(const agent::AgentEvent& ev) {
  return kAgentEventNames[ev.index()];
}

// The turn's own state.
struct Turn {
  Turn(state::ChatSessionContext& c, ChatSlots& s, async::executor e, util::Uuid id)
      : ctx(c), slots(s), ex(std::move(e)), message_id(id) {}

  state::ChatSessionContext& ctx;
  ChatSlots& slots;
  async::executor ex;
  util::Uuid message_id;
  std::string turn_id{};
  async::TimePoint started{};
  std::string status = "completed";
  std::optional<std::string> assistant_message{};
  bool closing = false;      // chat_closed follows the completion
  bool end_session = false;  // the session ends after the turn
  bool first_event = false;
  bool first_text = false;

  void post(std::string_view stage, nlohmann::json fields) {
    spawn_chat_timing_post(ex, ctx.outbound, slots.bridge_seq, stage, ctx.chat_session_id,
                           std::move(fields));
  }
  nlohmann::json ids() const {
    return nlohmann::json{{"message_id", message_id.to_string()}, {"turn_id", turn_id}};
  }
  nlohmann::json since_start() const {
    nlohmann::json f = ids();
    f["since_turn_start_ms"] = elapsed_ms(started);
    return f;
  }
};

// How the turn goes on after a step.
enum class Step { Continue, Finish, Failed };

// What a command that reached the running turn asks of it: answers a second
// message, marks a close or stop, and yields whether the agent is to be
// interrupted.
async::awaitable<bool> take_turn_command(Turn& t, std::optional<state::ChatCommand> command) {
  const std::string session = t.ctx.chat_session_id.to_string();
  bool interrupt = false;
  if (!command) {
    interrupt = true;
  } else if (std::holds_alternative<cmd::Warm>(*command)) {
    util::log::debug(state::kChatLogTarget, "chat warm ignored while turn is active",
                     {{"chat_session_id", session}});
  } else if (auto* second = std::get_if<cmd::UserMessage>(&*command)) {
    // The sender learns that its message was not taken, rather than waiting
    // for an answer that never comes.
    util::log::warn(state::kChatLogTarget,
                    "chat runtime received a second message while a turn is active",
                    {{"chat_session_id", session}, {"message_id", second->message_id.to_string()}});
    co_await send_chat_failed(t.ctx, "chat_turn_active",
                              "a chat turn is already running in this session");
    std::vector<util::Uuid> answered{second->message_id};
    co_await note_messages_taken(t.ctx, std::move(answered));
  } else if (auto* cancel = std::get_if<cmd::Cancel>(&*command)) {
    util::log::info(state::kChatLogTarget, "cancelling active chat turn",
                    {{"reason", cancel->reason.value_or("")}, {"chat_session_id", session}});
    interrupt = true;
  } else if (auto* close = std::get_if<cmd::Close>(&*command)) {
    util::log::info(state::kChatLogTarget, "closing active chat turn",
                    {{"reason", close->reason.value_or("")}, {"chat_session_id", session}});
    interrupt = true;
    t.closing = true;
    t.end_session = true;
    t.slots.closed = true;
  } else if (std::holds_alternative<cmd::Shutdown>(*command)) {
    // The runner loop is ending: the cloud still hears that the chat closed.
    interrupt = true;
    t.closing = true;
    t.end_session = true;
    t.slots.closed = true;
  } else {
    // Stop: another session takes this one's place; this one ends silently.
    interrupt = true;
    t.end_session = true;
  }
  co_return interrupt;
}

// A command that reached the running turn. Finish: the turn is interrupted.
async::awaitable<Step> on_turn_command(Turn& t, std::optional<state::ChatCommand> command) {
  const bool interrupt = co_await take_turn_command(t, std::move(command));
  if (!interrupt) co_return Step::Continue;
  (void)co_await agent::agent_turn_control(*t.slots.bridge);
  if (agent::agent_interrupt_ends_bridge(*t.slots.bridge)) t.slots.bridge_interrupted = true;
  t.status = "cancelled";
  co_return Step::Finish;
}

// The turn is over before the cloud hears it: a message sent the moment the
// failure arrives finds the runner's turn slot free.
async::awaitable<Step> fail_turn(Turn& t, std::string code, std::optional<std::string> detail) {
  set_turn_flags(t.ctx, false);
  co_await send_chat_failed(t.ctx, std::move(code), std::move(detail));
  co_return Step::Failed;
}

// The daemon is stopping or the runner going: the agent is interrupted and the
// turn reported failed, so nobody waits for it; the session then saves its work.
async::awaitable<Step> on_drain(Turn& t) {
  util::log::info(state::kChatLogTarget, "daemon stopping; interrupting chat turn",
                  {{"chat_session_id", t.ctx.chat_session_id.to_string()}});
  (void)co_await agent::agent_turn_control(*t.slots.bridge);
  if (agent::agent_interrupt_ends_bridge(*t.slots.bridge)) t.slots.bridge_interrupted = true;
  t.end_session = true;
  auto [code, detail] = t.ctx.drain->reason();
  co_return co_await fail_turn(t, std::move(code), std::move(detail));
}

async::awaitable<Step> deliver_decision(Turn& t, const std::string& approval_id,
                                        cloud::ApprovalDecision decision) {
  Status sent = co_await agent::send_approval_decision(*t.slots.bridge, approval_id, decision);
  if (sent.ok()) co_return Step::Continue;
  std::string detail = sent.error().full();
  co_return co_await fail_turn(t, "approval_send_failed", std::move(detail));
}

// One approval request: the policy, else the router and the cloud, while the
// mailbox stays heard. The wait ends with the decision, with the approval's
// window (then it is declined), or with a command that interrupts the turn.
async::awaitable<Step> on_approval(Turn& t, agent::ApprovalRequestEvent ev) {
  state::ChatSessionContext& ctx = t.ctx;
  run::PolicyVerdict verdict = run::evaluate_approval_policy(
      ctx.runner.approval_policy, t.slots.workspace.value_or(fs::path()), ev.kind, ev.params);
  if (verdict != run::PolicyVerdict::Ask) {
    run::log_policy_verdict(verdict,
                            {ctx.runner.name, "chat_session_id", ctx.chat_session_id.to_string()},
                            ev.kind, ev.params);
    auto decision = verdict == run::PolicyVerdict::Approve ? cloud::ApprovalDecision::Accept
                                                           : cloud::ApprovalDecision::Decline;
    co_return co_await deliver_decision(t, ev.approval_id, decision);
  }
  auto router = ctx.approval_router;
  if (!router) {
    // Nobody could answer: refuse rather than leave the agent waiting.
    co_return co_await deliver_decision(t, ev.approval_id, cloud::ApprovalDecision::Decline);
  }

  const util::Uuid scope = ctx.chat_session_id;
  util::Timestamp requested = chat_now();
  ipc::ApprovalRecord record;
  record.approval_id = ev.approval_id;
  record.runner_id = ctx.runner_id;
  record.run_id = t.message_id;
  record.kind = ev.kind;
  record.payload = ev.params;
  record.reason = ev.reason;
  record.requested_at = requested;
  record.expires_at = requested + kChatApprovalWindow;
  record.status = ipc::ApprovalPending{};
  async::TimePoint expiry = async::now() + kChatApprovalWindow;

  auto rx = router->subscribe_approval_events();
  co_await router->register_pending_approval(scope, record);
  state::publish_status_change(ctx.state);

  cloud::ClientMsg::ChatApprovalRequest ask;
  ask.chat_session_id = scope;
  ask.local_approval_id = ev.approval_id;
  ask.kind = ev.kind;
  ask.payload = ev.params;
  ask.reason = ev.reason;
  ask.expires_at = record.expires_at;
  cloud::ClientMsg ask_msg(std::move(ask));
  co_await send_chat(ctx, std::move(ask_msg));

  for (;;) {
    auto woke =
        co_await async::select_biased(async::recv(ctx.mailbox), async::recv(rx),
                                      async::until(expiry), async::fired(ctx.drain->requested));
    if (woke.index() == 3) {
      Step step = co_await on_drain(t);
      co_await router->forget_scope(scope);
      state::publish_status_change(ctx.state);
      co_return step;
    }
    if (woke.index() == 0) {
      Step step = co_await on_turn_command(t, std::move(std::get<0>(woke)));
      if (step == Step::Continue) continue;
      // The agent's turn is over: nobody may decide this approval any more.
      co_await router->forget_scope(scope);
      state::publish_status_change(ctx.state);
      co_return step;
    }
    if (woke.index() == 1) {
      auto& got = std::get<1>(woke);
      if (got.is_closed()) co_return Step::Continue;  // given up: nothing goes to the agent
      if (!got.is_value()) continue;                  // fell behind; the decision may come
      const ipc::ApprovalRecord& r = got.value();
      if (r.approval_id != ev.approval_id || r.run_id != t.message_id) continue;
      if (const auto* res = std::get_if<ipc::ApprovalResolved>(&r.status)) {
        Step step = co_await deliver_decision(t, ev.approval_id, res->decision);
        if (step == Step::Continue) state::publish_status_change(ctx.state);
        co_return step;
      }
      if (!std::holds_alternative<ipc::ApprovalExpired>(r.status)) continue;
    } else if (!(co_await router->expire_approval(scope, ev.approval_id)).has_value()) {
      continue;  // a decision won the race; it arrives on the stream
    }
    util::log::info(state::kChatLogTarget, "chat approval expired; declined",
                    {{"chat_session_id", scope.to_string()}, {"approval_id", ev.approval_id}});
    Step step = co_await deliver_decision(t, ev.approval_id, cloud::ApprovalDecision::Decline);
    if (step == Step::Continue) state::publish_status_change(ctx.state);
    co_return step;
  }
}

async::awaitable<Step> on_agent_event(Turn& t, agent::AgentEvent ev) {
  if (!t.first_event) {
    nlohmann::json f = t.since_start();
    f["event"] = agent_event_name(ev);
    t.post("first_agent_event", std::move(f));
    t.first_event = true;
  }
  std::uint64_t seq = advance_bridge_seq(t.slots.bridge_seq);
  if (auto* raw = std::get_if<agent::RawEvent>(&ev)) {
    bool delta = agent::is_text_delta_event(raw->method, raw->params);
    std::optional<std::string> text;
    if (delta && !t.first_text) {
      if (auto got = agent::chat_delta_text(raw->params)) text = std::string(*got);
    }
    cloud::ClientMsg::ChatEvent out;
    out.chat_session_id = t.ctx.chat_session_id;
    out.bridge_seq = seq;
    out.kind = delta ? "assistant_delta" : "raw";
    out.payload = nlohmann::json{{"method", raw->method}, {"params", raw->params}};
    std::string method = raw->method;
    cloud::ClientMsg out_msg(std::move(out));
    co_await send_chat(t.ctx, std::move(out_msg));
    if (text) {
      nlohmann::json f = t.since_start();
      f["method"] = method;
      f["delta_chars"] = unicode_chars(*text);
      t.post("first_assistant_text", std::move(f));
      t.first_text = true;
    }
    co_return Step::Continue;
  }
  if (auto* ask = std::get_if<agent::ApprovalRequestEvent>(&ev)) {
    co_return co_await on_approval(t, std::move(*ask));
  }
  if (auto* done = std::get_if<agent::Completed>(&ev)) {
    t.assistant_message = agent::final_message_text(done->payload);
    t.post("agent_completed", t.since_start());
    co_return Step::Finish;
  }
  if (auto* failed = std::get_if<agent::Failed>(&ev)) {
    nlohmann::json f = t.since_start();
    f["detail"] = json_text_or_null(failed->detail);
    t.post("agent_failed", std::move(f));
    co_return co_await fail_turn(t, "agent_failed", failed->detail);
  }
  co_return Step::Continue;  // run_started, awaiting_reauth
}

async::awaitable<Step> on_batch(Turn& t, std::optional<agent::AgentEventBatch> batch) {
  if (!batch) {
    // The exit of the agent may not have been seen yet, may come only later:
    // the next turn must not take the bridge for a live one.
    t.slots.bridge_output_ended = true;
    // The reader may have given up on the output (a reply line over the
    // bound): the failure says so, under the same code.
    std::string why = agent::take_agent_output_end(*t.slots.bridge);
    if (why.empty()) why = "agent stdout closed";
    nlohmann::json f = t.since_start();
    if (why != "agent stdout closed") f["detail"] = why;
    t.post("agent_stdout_closed", std::move(f));
    co_return co_await fail_turn(t, "agent_stdout_closed", why);
  }
  for (agent::AgentEvent& ev : *batch) {
    Step step = co_await on_agent_event(t, std::move(ev));
    if (step != Step::Continue) co_return step;
  }
  co_return Step::Continue;
}

// The agent's next batch, kept in `slot` the moment it is read: a batch that
// is ready just as a command wins the select stays there for the turn.
async::awaitable<void> read_batch(agent::AgentBridge& bridge, agent::AgentTurnCursor& cursor,
                                  std::optional<std::optional<agent::AgentEventBatch>>& slot) {
  auto got = co_await agent::next_agent_event(bridge, cursor);
  slot.emplace(std::move(got));
}

// Waits on the mailbox (first) and the agent until the turn finishes.
async::awaitable<Step> drive_turn(Turn& t, agent::AgentTurnCursor& cursor) {
  for (;;) {
    std::optional<std::optional<agent::AgentEventBatch>> read;
    auto reading = read_batch(*t.slots.bridge, cursor, read);
    auto woke =
        co_await async::select_biased(async::recv(t.ctx.mailbox), async::task(std::move(reading)),
                                      async::fired(t.ctx.drain->requested));
    const bool has_command = woke.index() == 0;
    std::optional<state::ChatCommand> command;
    if (has_command) command = std::move(std::get<0>(woke));
    // The agent spoke first (or at the same moment): its batch goes out
    // before the command is looked at.
    if (read) {
      Step step = co_await on_batch(t, std::move(*read));
      if (step != Step::Continue) {
        // The turn is over; a close or stop that came with it still counts.
        if (has_command) (void)co_await take_turn_command(t, std::move(command));
        co_return step;
      }
    }
    if (woke.index() == 2) co_return co_await on_drain(t);
    if (!has_command) continue;
    Step step = co_await on_turn_command(t, std::move(command));
    if (step != Step::Continue) co_return step;
  }
}

// What starting the agent's turn yields, handed back by the task that ran
// it: the bridge (the session's own, or one spawned for the turn) and the
// turn started on it.
struct AgentStart {
  std::optional<agent::AgentBridge> bridge;
  bool spawned = false;
  std::uint64_t spawn_ms = 0;
  async::TimePoint turn_started{};
  Status status = ok_status();
  std::optional<agent::AgentTurnCursor> cursor;
  // The kept resume id the agent could not start with, while a start without
  // it went through (or the agent said outright it does not have it), and
  // what the failed start said.
  std::optional<std::string> resume_rejected;
  std::string resume_error;
};

// Spawns the agent when the session has none, then starts the turn. Owns all
// it works with, so the turn can hear its mailbox meanwhile, and give the
// start up (cancelling this task, which drops what it started) at any point.
async::awaitable<AgentStart> start_agent(std::optional<agent::AgentBridge> bridge,
                                         util::Uuid chat_session_id, config::RunnerConfig runner,
                                         fs::path workspace, agent::AgentTurn request,
                                         std::optional<std::string> resume) {
  AgentStart out;
  // Given up (cancelled) part way, the agent is stopped rather than left to
  // notice its closed input.
  struct StopIfGivenUp {
    async::executor ex;
    std::optional<agent::AgentBridge>& bridge;
    bool done = false;
    ~StopIfGivenUp() {
      if (done || !bridge) return;
      auto stop = [](agent::AgentBridge b) -> async::awaitable<void> {
        co_await agent::shutdown_agent(std::move(b), kDeadBridgeGrace);
      };
      try {
        async::spawn(ex, stop(std::move(*bridge)));
      } catch (...) {
        // The runtime is going away; the agent's death signal stops it then.
      }
    }
  };
  // Named first: g++ 12 mishandles a braced aggregate whose initialiser awaits.
  async::executor ex = co_await boost::asio::this_coro::executor;
  StopIfGivenUp stop_if_given_up{ex, out.bridge};
  bool said_gone = false;  // the agent said it does not have the resume id
  for (;;) {
    if (!bridge) {
      const async::TimePoint spawn_start = async::now();
      auto spawned = co_await agent::spawn_agent_process(request.model, runner, workspace, resume);
      if (!spawned.ok()) {
        if (!said_gone) out.resume_rejected.reset();
        out.status = Err(std::move(spawned).error());
        co_return out;
      }
      bridge.emplace(std::move(spawned).value());
      agent::bind_chat_session(*bridge, chat_session_id);
      out.spawned = true;
      out.spawn_ms = elapsed_ms(spawn_start);
    }
    out.bridge = std::move(bridge);
    bridge.reset();
    out.turn_started = async::now();
    auto turn = co_await agent::start_agent_turn(*out.bridge, request, workspace);
    if (turn.ok()) {
      stop_if_given_up.done = true;
      out.cursor.emplace(std::move(turn).value());
      co_return out;
    }
    // An agent spawned to resume a kept conversation that fails to start may
    // no longer have it (Claude Code says so; the per-turn kinds only fail
    // before their first frame): it starts once more without the id. Only a
    // start that then goes through, or the agent's own word, proves the id
    // gone: a broken program fails both times, and the conversation is kept
    // for its return.
    if (!resume || !out.spawned || out.resume_rejected) {
      if (out.resume_rejected && !said_gone) out.resume_rejected.reset();
      stop_if_given_up.done = true;
      out.status = Err(std::move(turn).error());
      co_return out;
    }
    said_gone = agent::agent_resume_unknown(*out.bridge);
    out.resume_rejected = std::exchange(resume, std::nullopt);
    out.resume_error = turn.error().full();
    agent::AgentBridge gone = std::move(*out.bridge);
    out.bridge.reset();
    co_await agent::shutdown_agent(std::move(gone), kDeadBridgeGrace);
  }
}

// A cancel, close or stop that came while the turn waited for the workspace
// or for the agent's start: the agent never answered the message, which is answered as cancelled
// (with no turn). True when the session must end.
async::awaitable<bool> abandon_unstarted_turn(Turn& t) {
  util::log::info(state::kChatLogTarget, "chat message cancelled before its turn started",
                  {{"chat_session_id", t.ctx.chat_session_id.to_string()},
                   {"message_id", t.message_id.to_string()}});
  cloud::ClientMsg::ChatMessageCompleted completed{
      t.ctx.chat_session_id, t.message_id, std::string(), std::nullopt, "cancelled", chat_now()};
  cloud::ClientMsg completed_msg(std::move(completed));
  co_await send_chat(t.ctx, std::move(completed_msg));
  if (t.closing) co_await send_chat_closed(t.ctx);
  co_return t.end_session;
}

}  // namespace

async::awaitable<Result<bool>> run_chat_turn(state::chat_command::UserMessage message,
                                             state::ChatSessionContext& ctx, ChatSlots& slots) {
  // Named first: g++ 12 mishandles a braced aggregate whose initialiser awaits.
  async::executor ex = co_await boost::asio::this_coro::executor;
  Turn t(ctx, slots, std::move(ex), message.message_id);
  const std::string message_id = message.message_id.to_string();
  t.post("runner_message_received",
         nlohmann::json{{"message_id", message_id},
                        {"local_session_id", json_text_or_null(message.local_session_id)},
                        {"local_thread_id", json_text_or_null(message.local_thread_id)}});

  for (;;) {
    auto waited = co_await claim_workspace_hearing_mailbox(ctx, slots);
    if (!waited.ok()) co_return Err(std::move(waited).error());
    if (!*waited) break;
    if ((*waited)->draining) {
      auto [code, detail] = ctx.drain->reason();
      (void)co_await fail_turn(t, std::move(code), std::move(detail));
      co_return true;
    }
    if (co_await take_turn_command(t, std::move((*waited)->command))) {
      co_return co_await abandon_unstarted_turn(t);
    }
  }
  if (Status st = co_await ensure_chat_workspace(ctx, slots, message.cwd); !st.ok()) {
    co_return Err(std::move(st).error());
  }
  if (!slots.workspace) co_return Err(Error("chat workspace missing"));
  const fs::path workspace = *slots.workspace;

  TimingPost post = [&t](std::string_view stage, nlohmann::json fields) {
    t.post(stage, std::move(fields));
  };
  // The agent's start (its spawn, handshake and turn start) may take a minute
  // with a slow agent: it runs on a task of its own while the mailbox and the
  // daemon's stop stay heard. A command that ends the turn gives the start up
  // (the agent it started goes with it); any other (a second message, a warm)
  // is answered and the start goes on.
  co_await drop_dead_bridge(slots);
  const bool reused = slots.bridge.has_value();
  std::optional<std::string> resume =
      resume_identifier(message.local_session_id, message.local_thread_id, slots);
  const bool resume_id_present = resume.has_value();
  nlohmann::json start_fields = {{"operation", "turn"}, {"message_id", message_id}};
  if (reused) post("bridge_reused", start_fields);
  std::optional<agent::AgentBridge> own_bridge = std::exchange(slots.bridge, std::nullopt);
  agent::AgentTurn request{message.content, message.model, message.message_id};
  auto starting = start_agent(std::move(own_bridge), ctx.chat_session_id, ctx.runner, workspace,
                              std::move(request), std::move(resume));
  async::TaskHandle<AgentStart> start_task = async::spawn(slots.executor, std::move(starting));
  struct CancelOnExit {
    async::TaskHandle<AgentStart>& task;
    ~CancelOnExit() { task.cancel(); }
  } cancel_on_exit{start_task};
  // Gives the start up: the task is cancelled and awaited, so nothing it
  // started is left running.
  auto give_up = [&]() -> async::awaitable<void> {
    start_task.cancel();
    std::optional<AgentStart> late = co_await start_task.join();
    if (late && late->bridge) {
      co_await agent::shutdown_agent(std::move(*late->bridge), kDeadBridgeGrace);
    }
    slots.chat_started = false;
  };
  std::optional<AgentStart> started;
  for (;;) {
    auto joining = start_task.join();
    auto woke =
        co_await async::select_biased(async::task(std::move(joining)), async::recv(ctx.mailbox),
                                      async::fired(ctx.drain->requested));
    if (woke.index() == 0) {
      started = std::move(std::get<0>(woke));
      break;
    }
    if (woke.index() == 2) {
      co_await give_up();
      auto [code, detail] = ctx.drain->reason();
      (void)co_await fail_turn(t, std::move(code), std::move(detail));
      co_return true;
    }
    if (co_await take_turn_command(t, std::move(std::get<1>(woke)))) {
      co_await give_up();
      co_return co_await abandon_unstarted_turn(t);
    }
  }
  if (!started) co_return Err(Error("the agent's start ended without an answer"));
  if (started->resume_rejected) {
    co_await drop_agent_conversation(ctx, slots, *started->resume_rejected, started->resume_error);
  }
  if (started->bridge) slots.bridge = std::move(started->bridge);
  if (!started->status.ok()) co_return Err(std::move(started->status).error());
  if (!slots.bridge) co_return Err(Error("chat bridge missing"));
  if (started->spawned) {
    slots.chat_started = false;
    start_fields["duration_ms"] = started->spawn_ms;
    start_fields["resume_id_present"] = resume_id_present;
    post("bridge_spawned", std::move(start_fields));
  }
  t.started = started->turn_started;
  if (!started->cursor) co_return Err(Error("chat turn cursor missing"));
  agent::AgentTurnCursor cursor = std::move(*started->cursor);
  t.turn_id = agent::agent_turn_thread_id(cursor);
  co_await note_agent_conversation(ctx, slots, t.turn_id);
  co_await note_turn_leftovers(ctx, slots, message.message_id);
  {
    nlohmann::json f = t.ids();
    f["duration_ms"] = elapsed_ms(t.started);
    t.post("bridge_turn_started", std::move(f));
  }
  if (!slots.chat_started) {
    spawn_chat_started_post(t.ex, ctx.outbound, ctx.chat_session_id, t.turn_id);
    slots.chat_started = true;
  }
  cloud::ClientMsg::ChatMessageStarted msg_started{ctx.chat_session_id, message.message_id,
                                                   t.turn_id, chat_now()};
  cloud::ClientMsg msg_started_msg(std::move(msg_started));
  co_await send_chat(ctx, std::move(msg_started_msg));

  Step step = co_await drive_turn(t, cursor);
  if (step == Step::Failed) co_return t.end_session;

  {
    nlohmann::json f = t.since_start();
    f["status"] = t.status;
    f["has_assistant_message"] = t.assistant_message.has_value();
    t.post("turn_completion", std::move(f));
  }
  cloud::ClientMsg::ChatMessageCompleted completed{
      ctx.chat_session_id, message.message_id, t.turn_id,
      t.assistant_message, t.status,           chat_now()};
  cloud::ClientMsg completed_msg(std::move(completed));
  co_await send_chat(ctx, std::move(completed_msg));
  if (t.closing) co_await send_chat_closed(ctx);
  co_return t.end_session;
}

}  // namespace korvel::chat
