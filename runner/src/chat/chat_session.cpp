#include "chat/chat_session.h"

#include <boost/asio/this_coro.hpp>
#include <utility>
#include <variant>

#include "agents/agent_bridge.h"
#include "chat/chat_persist.h"
#include "chat/chat_slots.h"
#include "chat/chat_steps.h"
#include "chat/chat_turn.h"
#include "chat/chat_warm.h"
#include "cloud/outbound.h"
#include "config/agent_kind.h"
#include "state/chat_agent_sessions.h"
#include "state/chat_posts.h"
#include "state/open_chat_turns.h"
#include "state/shared_state.h"
#include "util/async/async.h"
#include "util/log.h"
#include "workspace/chat_worktree.h"

namespace korvel::chat {
namespace {

namespace cmd = state::chat_command;

// Runs one user message; true when the session must end.
async::awaitable<bool> on_user_message(cmd::UserMessage message, state::ChatSessionContext& ctx,
                                       ChatSlots& slots, bool record_turn) {
  set_turn_flags(ctx, true);
  if (record_turn) {
    auto record = [dir = ctx.runner_dir,
                   turn = state::OpenChatTurn{ctx.chat_session_id, message.message_id}] {
      return state::record_open_chat_turn(dir, turn);
    };
    Status recorded = co_await async::spawn_blocking(record);
    if (!recorded.ok()) {
      util::log::warn(state::kChatLogTarget,
                      "chat turn not recorded; a crash now would leave it open",
                      {{"chat_session_id", ctx.chat_session_id.to_string()},
                       {"error", recorded.error().full()}});
    }
    // The turn's record answers for the message from here on; without one,
    // the message's admission still does.
    if (recorded.ok()) {
      std::vector<util::Uuid> taken{message.message_id};
      co_await note_messages_taken(ctx, std::move(taken));
    }
  }
  auto turn = co_await run_chat_turn(std::move(message), ctx, slots);
  // Over for the runner's turn slot before the cloud hears how it ended, and
  // before its agent is stopped: the next message is taken meanwhile.
  set_turn_flags(ctx, false);
  if (turn.ok()) co_return *turn;
  std::string detail = turn.error().full();
  co_await send_chat_failed(ctx, "internal", std::move(detail));
  co_await stop_bridge(slots, kSessionAgentGrace);
  co_return false;
}

// Saves the session's work in the chat worktree and lets go of it. Only a
// holder saves: the folder may hold another session's work otherwise.
async::awaitable<void> release_worktree(state::ChatSessionContext& ctx, ChatSlots& slots) {
  if (ctx.pool && slots.claim) {
    co_await persist_chat_worktree(*ctx.pool, workspace::chat_worktree_root(ctx.runner_dir),
                                   ctx.runner_id, ctx.chat_session_id);
  }
  slots.claim.reset();
}

// Another session of the runner asks for the chat worktree while this one is
// idle: the agent (working there) stops, the work is saved and the folder
// freed. The next turn claims it again and resumes the agent's conversation.
async::awaitable<void> hand_over_worktree(state::ChatSessionContext& ctx, ChatSlots& slots) {
  util::log::info(state::kChatLogTarget, "chat worktree handed over to another chat session",
                  {{"chat_session_id", ctx.chat_session_id.to_string()}});
  co_await stop_bridge(slots, kSessionAgentGrace);
  co_await release_worktree(ctx, slots);
  slots.workspace.reset();
}

// The session takes no command from here on. What reached its mailbox before
// goes back to the runner loop when the session ended by itself (idle): the
// cloud had those messages acknowledged, and a new session answers them.
// Yields the messages a closed chat leaves unanswered; those left by the
// daemon's stop stay admitted, and the next start reports them lost.
std::vector<util::Uuid> close_mailbox(state::ChatSessionContext& ctx, bool hand_back, bool closed) {
  std::vector<util::Uuid> dropped;
  std::lock_guard lock(ctx.handback->m);
  ctx.mailbox.close();
  for (;;) {
    auto left = ctx.mailbox.try_recv();
    if (!left.value) break;
    if (hand_back) {
      ctx.handback->commands.push_back(std::move(*left.value));
    } else if (const auto* user = std::get_if<cmd::UserMessage>(&*left.value); user && closed) {
      dropped.push_back(user->message_id);
    }
  }
  return dropped;
}

// The way out: the agent stops, the flags fall, the work is saved.
async::awaitable<void> end_session(state::ChatSessionContext& ctx, ChatSlots& slots) {
  // The daemon's stop is bounded: the agent gets the short grace then.
  const bool draining = ctx.drain->requested.is_set();
  // Only a closed chat closes its agent's conversation (an OpenClaw chat's
  // acpx session); a stop or an idle end leaves it for the chat's next turn.
  if (slots.closed && slots.bridge) agent::close_conversation_at_shutdown(*slots.bridge);
  if (slots.closed && !slots.bridge && slots.workspace) {
    co_await agent::close_chat_conversation(ctx.runner, ctx.chat_session_id, *slots.workspace);
  }
  co_await stop_bridge(slots, draining ? kDeadBridgeGrace : kSessionAgentGrace);
  set_turn_flags(ctx, false);
  if (ctx.approval_router) co_await ctx.approval_router->forget_scope(ctx.chat_session_id);
  co_await release_worktree(ctx, slots);
}

}  // namespace

ChatSlots::~ChatSlots() {
  if (!bridge || !executor) return;
  auto stop = [](agent::AgentBridge b) -> async::awaitable<void> {
    co_await agent::shutdown_agent(std::move(b), kDeadBridgeGrace);
  };
  try {
    async::spawn(executor, stop(std::move(*bridge)));
  } catch (...) {
    // The runtime is going away; the agent's death signal stops it then.
  }
}

async::awaitable<void> run_chat_session(state::ChatSessionContext ctx) {
  // Held until the work is saved: the daemon's stop waits for it.
  state::ChatDrain::Ticket ticket = ctx.drain->enter();
  async::executor ex = co_await boost::asio::this_coro::executor;
  ChatSlots slots(ex);
  const std::string session = ctx.chat_session_id.to_string();
  // A cloud session's turns are recorded until the cloud has their ending, so
  // that a daemon killed mid-turn still closes them at its next start.
  const bool record_turns = ctx.outbound.mode == state::OutboundSender::Mode::Direct;
  state::ChatPostDelivered delivered;
  if (record_turns) {
    delivered = [dir = ctx.runner_dir, id = ctx.chat_session_id](const cloud::ClientMsg& message) {
      if (!state::ends_chat_turn(message)) return;
      // Only the turn the ending was made for: the session's next turn may
      // be on record by the time the ending has gone out (its posts queue
      // while the session goes on), and its record must stay. A completion
      // names its message; a failure names none, but a turn recorded after
      // it was made is not its turn.
      if (const auto* done = message.get_if<cloud::ClientMsg::ChatMessageCompleted>()) {
        state::forget_open_chat_turn(dir, id, done->message_id);
      } else if (const auto* failed = message.get_if<cloud::ClientMsg::ChatFailed>()) {
        state::forget_open_chat_turn_recorded_by(dir, id, failed->failed_at);
      }
    };
  }
  slots.record_turns = record_turns;
  if (record_turns) {
    // A daemon restarted under the chat finds the agent's conversation here
    // when the cloud's message names none.
    slots.keep_conversation = true;
    auto recall = [dir = ctx.runner_dir, id = ctx.chat_session_id,
                   kind = std::string(config::agent_kind_spelling(ctx.runner.agent.kind))] {
      return state::recall_chat_agent_session(dir, id, kind);
    };
    slots.agent_conversation = co_await async::spawn_blocking(recall);
  }
  // The turns never wait on the cloud: their posts go out on lanes of their own.
  ctx.outbound = state::start_chat_posts(ex, ctx.outbound, ctx.chat_session_id, ctx.drain->enter(),
                                         std::move(delivered), ctx.drain->requested);
  // Listening from the start: a close raised at any time is seen at the next
  // wait, also one raised while a turn ran.
  async::NotifyListener close_requested = ctx.close_signal.listen();
  const async::Notify no_one;  // listened to while the session holds no worktree
  // A command that cut a warm-up's wait short, taken before the mailbox.
  std::optional<WarmCutShort> cut_short;
  for (;;) {
    if (close_requested.is_notified()) {
      co_await send_chat_closed(ctx);
      slots.closed = true;
      break;
    }
    std::optional<state::ChatCommand> command;
    if (cut_short) {
      command = std::move(cut_short->command);
      cut_short.reset();
    } else {
      async::TimePoint idle_deadline = async::now() + kChatIdleTimeout;
      // Listening first, then looking: a session that started to wait before
      // is seen by the look, one that starts later by the listener.
      async::NotifyListener wanted = slots.claim ? slots.claim->listen_wanted() : no_one.listen();
      if (slots.claim && slots.claim->wanted()) {
        co_await hand_over_worktree(ctx, slots);
        continue;
      }
      auto woke = co_await async::select_biased(
          async::notified(close_requested), async::fired(ctx.drain->requested),
          async::recv(ctx.mailbox), async::until(idle_deadline), async::notified(wanted));
      if (woke.index() == 4) continue;  // handed over at the top
      if (woke.index() == 0) {
        co_await send_chat_closed(ctx);
        slots.closed = true;
        break;
      }
      if (woke.index() == 1) {
        util::log::info(state::kChatLogTarget, "daemon stopping; chat session ends",
                        {{"chat_session_id", session}});
        break;
      }
      if (woke.index() == 3) {
        util::log::info(state::kChatLogTarget, "chat session idle; ending",
                        {{"chat_session_id", session}});
        break;
      }
      command = std::move(std::get<2>(woke));
    }
    if (!command) break;  // the runner loop let go of the session
    if (auto* warm = std::get_if<cmd::Warm>(&*command)) {
      cut_short = co_await run_chat_warm(std::move(*warm), ctx, slots);
    } else if (auto* message = std::get_if<cmd::UserMessage>(&*command)) {
      if (co_await on_user_message(std::move(*message), ctx, slots, record_turns)) break;
    } else if (auto* cancel = std::get_if<cmd::Cancel>(&*command)) {
      util::log::debug(state::kChatLogTarget, "chat cancel received while idle",
                       {{"reason", cancel->reason.value_or("")}, {"chat_session_id", session}});
    } else if (auto* close = std::get_if<cmd::Close>(&*command)) {
      util::log::debug(state::kChatLogTarget, "chat close received while idle",
                       {{"reason", close->reason.value_or("")}, {"chat_session_id", session}});
      co_await send_chat_closed(ctx);
      slots.closed = true;
      break;
    } else if (std::holds_alternative<cmd::Shutdown>(*command)) {
      co_await send_chat_closed(ctx);
      slots.closed = true;
      break;
    } else {
      break;  // Stop
    }
  }
  std::vector<util::Uuid> unanswered =
      close_mailbox(ctx, !slots.closed && !ctx.drain->requested.is_set(), slots.closed);
  co_await note_messages_taken(ctx, std::move(unanswered));
  co_await end_session(ctx, slots);
  // Closed for good: what the session kept of its agent goes with it.
  if (slots.closed && slots.keep_conversation) {
    auto forget = [dir = ctx.runner_dir, id = ctx.chat_session_id] {
      state::forget_chat_agent_session(dir, id);
    };
    co_await async::spawn_blocking(forget);
  }
}

}  // namespace korvel::chat
