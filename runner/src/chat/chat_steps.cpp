#include "chat/chat_steps.h"

#include <memory>
#include <utility>

#include "agents/agent_bridge.h"
#include "chat/chat_session.h"
#include "chat/chat_timing.h"
#include "cloud/client_msg.h"
#include "config/agent_kind.h"
#include "state/chat_admissions.h"
#include "state/chat_agent_sessions.h"
#include "state/log_target.h"
#include "state/open_chat_turns.h"
#include "state/outbound_sender.h"
#include "state/shared_state.h"
#include "util/async/async.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/time.h"
#include "workspace/chat_cwd.h"

namespace korvel::chat {

void set_turn_flags(state::ChatSessionContext& ctx, bool active) {
  (void)ctx.turn_active.send(active);  // the runner loop may no longer listen
  state::set_chat_turn_state(ctx.state, ctx.chat_session_id, active);
}

nlohmann::json json_text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

std::optional<std::string> resume_identifier(const std::optional<std::string>& local_session_id,
                                             const std::optional<std::string>& local_thread_id,
                                             const ChatSlots& slots) {
  for (const auto* id : {&local_session_id, &local_thread_id, &slots.agent_conversation}) {
    if (*id && !(*id)->empty() && **id != slots.rejected_conversation) return *id;
  }
  return std::nullopt;
}

async::awaitable<void> note_agent_conversation(const state::ChatSessionContext& ctx,
                                               ChatSlots& slots,
                                               const std::optional<std::string>& id) {
  if (!id || id->empty() || slots.agent_conversation == id) co_return;
  slots.agent_conversation = id;
  if (!slots.keep_conversation) co_return;
  auto keep = [dir = ctx.runner_dir, session = ctx.chat_session_id,
               kind = std::string(config::agent_kind_spelling(ctx.runner.agent.kind)),
               id = *id] { return state::remember_chat_agent_session(dir, session, kind, id); };
  Status kept = co_await async::spawn_blocking(keep);
  if (!kept.ok()) {
    util::log::warn(
        state::kChatLogTarget, "chat's agent conversation not kept; a restart would start it over",
        {{"chat_session_id", ctx.chat_session_id.to_string()}, {"error", kept.error().full()}});
  }
}

async::awaitable<void> note_turn_leftovers(const state::ChatSessionContext& ctx,
                                           const ChatSlots& slots, const util::Uuid& message_id) {
  if (!slots.record_turns || !slots.bridge) co_return;
  std::optional<agent::AgentLeftovers> left = agent::agent_leftovers(*slots.bridge);
  if (!left) co_return;
  state::OpenChatTurn turn{ctx.chat_session_id, message_id, left->session,
                           util::path_to_utf8(left->cwd), left->lineage};
  auto record = [dir = ctx.runner_dir, turn = std::move(turn)] {
    return state::record_open_chat_turn(dir, turn);
  };
  Status recorded = co_await async::spawn_blocking(record);
  if (!recorded.ok()) {
    util::log::warn(
        state::kChatLogTarget,
        "what the chat turn's agent leaves running is not on record; a crash now "
        "would leave it running",
        {{"chat_session_id", ctx.chat_session_id.to_string()}, {"error", recorded.error().full()}});
  }
}

async::awaitable<void> note_messages_taken(const state::ChatSessionContext& ctx,
                                           std::vector<util::Uuid> message_ids) {
  if (!ctx.admissions || message_ids.empty()) co_return;
  auto taken = [admissions = ctx.admissions, ids = std::move(message_ids)] {
    for (const util::Uuid& id : ids) admissions->taken(id);
  };
  co_await async::spawn_blocking(std::move(taken));
}

async::awaitable<void> drop_agent_conversation(const state::ChatSessionContext& ctx,
                                               ChatSlots& slots, const std::string& id,
                                               const std::string& why) {
  util::log::warn(state::kChatLogTarget,
                  "the agent no longer has the chat's conversation; a new one is started",
                  {{"chat_session_id", ctx.chat_session_id.to_string()},
                   {"agent_session_id", id},
                   {"error", why}});
  slots.rejected_conversation = id;
  if (slots.agent_conversation == id) slots.agent_conversation.reset();
  if (!slots.keep_conversation) co_return;
  auto forget = [dir = ctx.runner_dir, session = ctx.chat_session_id] {
    state::forget_chat_agent_session(dir, session);
  };
  co_await async::spawn_blocking(forget);
}

async::awaitable<void> send_chat(const state::ChatSessionContext& ctx, cloud::ClientMsg message) {
  Status sent = co_await state::runner_out_send(ctx.outbound, std::move(message));
  (void)sent;  // a chat message that cannot be delivered is lost
}

async::awaitable<void> send_chat_failed(const state::ChatSessionContext& ctx, std::string code,
                                        std::optional<std::string> detail) {
  cloud::ClientMsg::ChatFailed failed{ctx.chat_session_id, std::move(code), std::move(detail),
                                      util::system_clock().now()};
  cloud::ClientMsg failed_msg(std::move(failed));
  co_await send_chat(ctx, std::move(failed_msg));
}

async::awaitable<void> send_chat_closed(const state::ChatSessionContext& ctx) {
  cloud::ClientMsg::ChatClosed closed{ctx.chat_session_id, util::system_clock().now()};
  cloud::ClientMsg closed_msg(std::move(closed));
  co_await send_chat(ctx, std::move(closed_msg));
}

async::awaitable<Result<std::optional<ClaimWaitCut>>> claim_workspace_hearing_mailbox(
    state::ChatSessionContext& ctx, ChatSlots& slots) {
  using Out = std::optional<ClaimWaitCut>;
  // Only the pool's chat worktree is one folder for all the runner's sessions,
  // each checking out its own branch there. Without a pool a session works in
  // the runner's folder or the desktop's own folder for the chat, where nothing
  // is checked out or saved, and the desktop keeps several chats open at once.
  if (!ctx.pool || slots.claim) co_return Out{};
  // The claim waits on a task of its own, which keeps its place in the queue
  // while the mailbox is read; given up, the task is cancelled, and a claim it
  // got all the same is let go with the channel.
  // Boxed: the channel assigns its value, which a claim does not allow.
  using Boxed = std::unique_ptr<Result<WorktreeClaim>>;
  auto [claim_tx, claim_rx] = async::oneshot<Boxed>();
  auto claiming = [](util::Uuid runner, util::Uuid session,
                     async::OneshotSender<Boxed> out) -> async::awaitable<void> {
    auto got = co_await claim_chat_workspace(runner, session);
    (void)out.send(std::make_unique<Result<WorktreeClaim>>(std::move(got)));
  };
  auto claim_body = claiming(ctx.runner_id, ctx.chat_session_id, std::move(claim_tx));
  async::TaskHandle<void> claim_task = async::spawn(slots.executor, std::move(claim_body));
  struct CancelOnExit {
    async::TaskHandle<void>& task;
    ~CancelOnExit() { task.cancel(); }
  } cancel_on_exit{claim_task};
  auto woke = co_await async::select_biased(async::recv(claim_rx), async::recv(ctx.mailbox),
                                            async::fired(ctx.drain->requested));
  if (woke.index() == 1) co_return ClaimWaitCut{std::move(std::get<1>(woke)), false};
  if (woke.index() == 2) co_return ClaimWaitCut{std::nullopt, true};
  std::optional<Boxed> got = std::move(std::get<0>(woke));
  if (!got || !*got)
    co_return Err(Error("the wait for the chat workspace ended without an answer"));
  Result<WorktreeClaim>& claimed = **got;
  if (!claimed.ok()) co_return Err(std::move(claimed).error());
  slots.claim.emplace(std::move(claimed).value());
  co_return Out{};
}

async::awaitable<Status> ensure_chat_workspace(state::ChatSessionContext& ctx, ChatSlots& slots,
                                               const std::optional<std::string>& cwd) {
  if (slots.workspace) co_return ok_status();
  if (ctx.pool && !slots.claim) co_return Err(Error("the chat workspace was not claimed"));
  workspace::ChatRunner runner;
  runner.id = ctx.runner_id;
  runner.data_dir = ctx.runner_dir;
  runner.working_dir = ctx.runner.workspace.working_dir;
  runner.workdir = ctx.runner.workdir;
  runner.pool = ctx.pool;
  auto resolved = co_await workspace::resolve_chat_cwd(std::move(runner), ctx.chat_session_id, cwd);
  if (!resolved.ok()) co_return Err(std::move(resolved).error());
  slots.workspace = std::move(resolved).value();
  co_return ok_status();
}

async::awaitable<void> stop_bridge(ChatSlots& slots, std::chrono::steady_clock::duration grace) {
  slots.chat_started = false;
  if (!slots.bridge) co_return;
  agent::AgentBridge bridge = std::move(*slots.bridge);
  slots.bridge.reset();
  co_await agent::shutdown_agent(std::move(bridge), grace);
}

async::awaitable<void> drop_dead_bridge(ChatSlots& slots) {
  const bool interrupted = std::exchange(slots.bridge_interrupted, false);
  const bool output_ended = std::exchange(slots.bridge_output_ended, false);
  if (!slots.bridge) co_return;
  if (!interrupted && !output_ended && !agent::agent_process_exited(*slots.bridge)) co_return;
  co_await stop_bridge(slots, kDeadBridgeGrace);
}

async::awaitable<Result<bool>> ready_bridge(const state::ChatSessionContext& ctx, ChatSlots& slots,
                                            const std::filesystem::path& workspace,
                                            const std::optional<std::string>& model,
                                            std::optional<std::string> resume,
                                            const TimingPost& post, nlohmann::json fields) {
  co_await drop_dead_bridge(slots);
  if (slots.bridge) {
    post("bridge_reused", std::move(fields));
    co_return true;
  }
  async::TimePoint spawn_start = async::now();
  const bool resume_id_present = resume.has_value();
  auto spawned =
      co_await agent::spawn_agent_process(model, ctx.runner, workspace, std::move(resume));
  if (!spawned.ok()) co_return Err(std::move(spawned).error());
  slots.bridge.emplace(std::move(spawned).value());
  agent::bind_chat_session(*slots.bridge, ctx.chat_session_id);
  fields["duration_ms"] = elapsed_ms(spawn_start);
  fields["resume_id_present"] = resume_id_present;
  post("bridge_spawned", std::move(fields));
  co_return false;
}

}  // namespace korvel::chat
