/*
 * Warms a chat session in three steps: run_chat_warm first has claim_for_warm obtain the runner's
 * workspace, then warm_up readies the bridge and opens the agent's conversation, and last one
 * chat_event reports how it went. ChatSlots carries the state that outlives the call: the
 * workspace, the bridge, the event number and whether chat_started went out. Errors travel up as
 * Result values and are turned into an event in one place, where the bridge and workspace are also
 * given up. The claim has to come before warm_up, since that is where the mailbox is heard.
 */
#include "chat/chat_warm.h"

#include <boost/asio/this_coro.hpp>
#include <optional>
#include <string>
#include <utility>

#include "agents/agent_bridge.h"
#include "agents/codex/bridge.h"
#include "agents/grok/bridge.h"
#include "chat/chat_session.h"
#include "chat/chat_steps.h"
#include "chat/chat_timing.h"
#include "cloud/client_msg.h"
#include "util/path_text.h"

namespace korvel::chat {
namespace {

// What a successful warm_up hands back: already_warm is ready_bridge's answer, and session_id
// stays empty when the bridge has no conversation to name, in which case run_chat_warm posts no
// chat_started.
struct Warmed {
  bool already_warm = false;
  std::optional<std::string> session_id;
};

// Codex opens its thread, Grok its agent session; the other kinds report the
// session their bridge already holds and send nothing.
async::awaitable<Result<std::optional<std::string>>> open_agent_session(
    agent::AgentBridge& bridge, const std::filesystem::path& workspace) {
  if (auto* codex = std::get_if<codex::CodexAppServer>(&bridge)) {
    // A thread that fails to open is an error for the whole warm-up, so run_chat_warm then stops
    // the bridge too, although the agent itself may be running.
    auto thread = co_await codex::codex_start_thread(*codex, workspace);
    if (!thread.ok()) co_return Err(std::move(thread).error());
    co_return std::optional<std::string>(std::move(thread).value());
  }
  if (auto* grok = std::get_if<grok::GrokBridge>(&bridge)) {
    co_return co_await grok::grok_warm_session(*grok, util::path_to_utf8(workspace));
  }
  co_return agent::agent_session_id(bridge);
}

// Expects the workspace claim to be settled already. Each step returns early with its error and
// cleans up nothing itself; run_chat_warm does that for all of them.
async::awaitable<Result<Warmed>> warm_up(const state::chat_command::Warm& warm,
                                         state::ChatSessionContext& ctx, ChatSlots& slots,
                                         const async::executor& ex) {
  // Captures by reference, so neither this nor the post_stage made from it may be used once
  // warm_up has returned.
  auto post = [&](std::string_view stage, nlohmann::json fields) {
    spawn_chat_timing_post(ex, ctx.outbound, slots.bridge_seq, stage, ctx.chat_session_id,
                           std::move(fields));
  };
  if (Status st = co_await ensure_chat_workspace(ctx, slots, warm.cwd); !st.ok()) {
    co_return Err(std::move(st).error());
  }
  // Checked even after a successful step, because the next line dereferences the slot; the bridge
  // slot gets the same check below.
  if (!slots.workspace) co_return Err(Error("chat workspace missing"));
  const std::filesystem::path workspace = *slots.workspace;

  Warmed out;
  TimingPost post_stage = post;
  // Named first: g++ 12 mishandles braced initialisers in an awaited call.
  nlohmann::json fields = {{"operation", "warm"}};
  std::optional<std::string> resume =
      resume_identifier(warm.local_session_id, warm.local_thread_id, slots);
  auto reused = co_await ready_bridge(ctx, slots, workspace, warm.model, std::move(resume),
                                      post_stage, std::move(fields));
  if (!reused.ok()) co_return Err(std::move(reused).error());
  out.already_warm = *reused;
  if (!slots.bridge) co_return Err(Error("chat bridge missing"));

  // Taken after the bridge is ready, so duration_ms covers opening and noting the conversation
  // only: with 3000 ms for the bridge and 400 ms for the conversation, it reports about 400.
  async::TimePoint warm_start = async::now();
  auto opened = co_await open_agent_session(*slots.bridge, workspace);
  if (!opened.ok()) co_return Err(std::move(opened).error());
  out.session_id = std::move(opened).value();
  co_await note_agent_conversation(ctx, slots, out.session_id);
  post("bridge_warmed", nlohmann::json{{"operation", "warm"},
                                       {"duration_ms", elapsed_ms(warm_start)},
                                       {"already_warm", out.already_warm},
                                       {"local_session_id", json_text_or_null(out.session_id)}});
  co_return out;
}

// Waits for the runner's chat workspace, hearing the mailbox: what is not a
// cancel or another warm cuts the warm-up short. Nothing once the claim is
// held (or none is needed).
async::awaitable<Result<std::optional<ClaimWaitCut>>> claim_for_warm(state::ChatSessionContext& ctx,
                                                                     ChatSlots& slots) {
  for (;;) {
    auto waited = co_await claim_workspace_hearing_mailbox(ctx, slots);
    // Three results end the wait here: an error, an empty value (the claim is settled) and a
    // drain. The order of the tests matters, as each one guards the dereference in the next.
    if (!waited.ok() || !*waited || (*waited)->draining) co_return waited;
    const std::optional<state::ChatCommand>& command = (*waited)->command;
    // An empty command, from a closed mailbox, fails this test and is returned below as a cut, so
    // the loop does not wait on a mailbox that can bring nothing more.
    if (command && (std::holds_alternative<state::chat_command::Cancel>(*command) ||
                    std::holds_alternative<state::chat_command::Warm>(*command))) {
      continue;  // nothing to cancel yet; a second warm is this one
    }
    co_return waited;
  }
}

}  // namespace

async::awaitable<std::optional<WarmCutShort>> run_chat_warm(state::chat_command::Warm warm,
                                                            state::ChatSessionContext& ctx,
                                                            ChatSlots& slots) {
  async::executor ex = co_await boost::asio::this_coro::executor;
  spawn_chat_timing_post(
      ex, ctx.outbound, slots.bridge_seq, "runner_warm_received", ctx.chat_session_id,
      nlohmann::json{{"local_session_id", json_text_or_null(warm.local_session_id)},
                     {"local_thread_id", json_text_or_null(warm.local_thread_id)}});
  cloud::ClientMsg::ChatEvent event;
  event.chat_session_id = ctx.chat_session_id;
  auto claimed = co_await claim_for_warm(ctx, slots);
  if (claimed.ok() && *claimed) {
    // A drain sends no event at all; the session deals with it after this returns.
    if ((*claimed)->draining) co_return std::nullopt;
    event.bridge_seq = slots.bridge_seq;
    event.kind = "chat_warm_skipped";
    event.payload = nlohmann::json{{"reason", "superseded"}};
    cloud::ClientMsg event_msg(std::move(event));
    co_await send_chat(ctx, std::move(event_msg));
    // The interrupting command is handed back, not handled here, and only after the skipped event
    // was sent, so that event precedes whatever the command causes.
    co_return WarmCutShort{std::move((*claimed)->command)};
  }
  Result<Warmed> warmed;
  if (claimed.ok()) {
    auto got = co_await warm_up(warm, ctx, slots, ex);
    warmed = std::move(got);
  } else {
    warmed = Err(std::move(claimed).error());
  }
  if (warmed.ok()) {
    // The flag keeps chat_started to one per bridge: a second warm-up on the same live bridge
    // sends chat_warmed again but does not announce the conversation again.
    if (warmed->session_id && !slots.chat_started) {
      spawn_chat_started_post(ex, ctx.outbound, ctx.chat_session_id, *warmed->session_id);
      slots.chat_started = true;
    }
    event.bridge_seq = advance_bridge_seq(slots.bridge_seq);
    event.kind = "chat_warmed";
    event.payload = nlohmann::json{{"already_warm", warmed->already_warm},
                                   {"local_session_id", json_text_or_null(warmed->session_id)}};
    cloud::ClientMsg event_msg(std::move(event));
    co_await send_chat(ctx, std::move(event_msg));
    co_return std::nullopt;
  }
  // The failure carries the number of the event before it (not advanced).
  event.bridge_seq = slots.bridge_seq;
  event.kind = "chat_warm_failed";
  event.payload = nlohmann::json{{"detail", warmed.error().full()}};
  cloud::ClientMsg event_msg(std::move(event));
  co_await send_chat(ctx, std::move(event_msg));
  // The failure is sent first, so the client need not wait out the bridge's grace period to hear
  // of it. Clearing both slots makes the next command start from nothing instead of from a
  // half-prepared session.
  co_await stop_bridge(slots, kSessionAgentGrace);
  slots.workspace.reset();
  co_return std::nullopt;
}

}  // namespace korvel::chat
