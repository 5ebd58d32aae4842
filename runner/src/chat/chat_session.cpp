#include "chat/chat_session.h"

#include <boost/asio/this_coro.hpp>
#include <utility>
#include <variant>

#include "chat/chat_persist.h"
#include "chat/chat_slots.h"
#include "chat/chat_turn.h"
#include "chat/chat_warm.h"
#include "state/shared_state.h"
#include "util/async/async.h"
#include "util/log.h"
#include "workspace/chat_worktree.h"

namespace korvel::chat {
namespace {

namespace cmd = state::chat_command;
constexpr std::string_view kSessionTarget = "korvel::daemon::supervisor";

void set_turn_flags(state::ChatSessionContext& ctx, bool active) {
  (void)ctx.turn_active.send(active);  // the runner loop may no longer listen
  state::set_chat_turn_state(ctx.state, active);
}

// Runs one user message; true when the session must end.
async::awaitable<bool> on_user_message(cmd::UserMessage message, state::ChatSessionContext& ctx,
                                       ChatSlots& slots) {
  set_turn_flags(ctx, true);
  auto turn = co_await run_chat_turn(std::move(message), ctx, slots);
  bool close = false;
  if (!turn.ok()) {
    std::string detail = turn.error().full();
    co_await send_chat_failed(ctx, "internal", std::move(detail));
    co_await stop_bridge(slots, kSessionAgentGrace);
  } else {
    close = *turn;
  }
  set_turn_flags(ctx, false);
  co_return close;
}

// The way out: the agent stops, the flags fall, the work is saved.
async::awaitable<void> end_session(state::ChatSessionContext& ctx, ChatSlots& slots) {
  co_await stop_bridge(slots, kSessionAgentGrace);
  set_turn_flags(ctx, false);
  if (ctx.approval_router) co_await ctx.approval_router->forget_scope(ctx.chat_session_id);
  if (ctx.pool) {
    co_await persist_chat_worktree(workspace::chat_worktree_root(ctx.runner_dir),
                                   ctx.chat_session_id);
  }
  slots.claim.reset();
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
  ChatSlots slots(co_await boost::asio::this_coro::executor);
  const std::string session = ctx.chat_session_id.to_string();
  // Listening from the start: a close raised at any time is seen at the next
  // wait, also one raised while a turn ran.
  async::NotifyListener close_requested = ctx.close_signal.listen();
  for (;;) {
    if (close_requested.is_notified()) {
      co_await send_chat_closed(ctx);
      break;
    }
    async::TimePoint idle_deadline = async::now() + kChatIdleTimeout;
    auto woke = co_await async::select_biased(
        async::notified(close_requested), async::recv(ctx.mailbox), async::until(idle_deadline));
    if (woke.index() == 0) {
      co_await send_chat_closed(ctx);
      break;
    }
    if (woke.index() == 2) {
      util::log::info(kSessionTarget, "chat session idle; ending", {{"chat_session_id", session}});
      break;
    }
    std::optional<state::ChatCommand> command = std::move(std::get<1>(woke));
    if (!command) break;  // the runner loop let go of the session
    if (auto* warm = std::get_if<cmd::Warm>(&*command)) {
      co_await run_chat_warm(std::move(*warm), ctx, slots);
    } else if (auto* message = std::get_if<cmd::UserMessage>(&*command)) {
      if (co_await on_user_message(std::move(*message), ctx, slots)) break;
    } else if (auto* cancel = std::get_if<cmd::Cancel>(&*command)) {
      util::log::debug(kSessionTarget, "chat cancel received while idle",
                       {{"reason", cancel->reason.value_or("")}, {"chat_session_id", session}});
    } else if (auto* close = std::get_if<cmd::Close>(&*command)) {
      util::log::debug(kSessionTarget, "chat close received while idle",
                       {{"reason", close->reason.value_or("")}, {"chat_session_id", session}});
      co_await send_chat_closed(ctx);
      break;
    } else if (std::holds_alternative<cmd::Shutdown>(*command)) {
      co_await send_chat_closed(ctx);
      break;
    } else {
      break;  // Stop
    }
  }
  co_await end_session(ctx, slots);
}

}  // namespace korvel::chat
