// The steps of a chat session that its turns and its warm-up share: the
// session's workspace, its agent bridge and agent conversation, the
// turn-active flags, and the messages a session sends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "chat/chat_slots.h"
#include "cloud/client_msg.h"
#include "state/chat_session.h"
#include "util/result.h"
#include "util/uuid.h"

namespace korvel::chat {

// What ended a wait for the runner's chat workspace before the claim came: a
// command from the session's mailbox (empty: the mailbox closed), or the
// daemon's stop.
struct ClaimWaitCut {
  std::optional<state::ChatCommand> command;
  bool draining = false;
};

// Claims the runner's chat workspace for a pooled session that holds none,
// hearing the mailbox and the daemon's stop meanwhile: the wait may last up
// to kClaimWait, and a cancel or close must not wait that long. A claim that
// is ready beside a command is taken (the command stays in the mailbox).
// Nothing when the session holds the claim afterwards, or needs none.
boost::asio::awaitable<Result<std::optional<ClaimWaitCut>>> claim_workspace_hearing_mailbox(
    state::ChatSessionContext& ctx, ChatSlots& slots);

// The session's workspace: resolves the session's folder when the slot is
// empty (`cwd` is looked at only then). A pooled session claims the runner's
// chat workspace first (claim_workspace_hearing_mailbox).
boost::asio::awaitable<Status> ensure_chat_workspace(state::ChatSessionContext& ctx,
                                                     ChatSlots& slots,
                                                     const std::optional<std::string>& cwd);

// Stops and drops the bridge when its process has exited, or the last turn's
// interrupt ended it or its output ended mid-turn (even before its exit is
// seen); clears those marks.
boost::asio::awaitable<void> drop_dead_bridge(ChatSlots& slots);

// The session's bridge for a turn or a warm-up ("turn" or "warm" as
// `operation`): a dead one dropped (drop_dead_bridge), a live one reused and
// "bridge_reused" posted, else a new one spawned with `model` and `resume`
// and "bridge_spawned" posted. `post` posts a timing stage; `fields` go into
// both stages. True when the bridge was reused. Errors: the spawn's.
using TimingPost = std::function<void(std::string_view stage, nlohmann::json fields)>;
boost::asio::awaitable<Result<bool>> ready_bridge(const state::ChatSessionContext& ctx,
                                                  ChatSlots& slots,
                                                  const std::filesystem::path& workspace,
                                                  const std::optional<std::string>& model,
                                                  std::optional<std::string> resume,
                                                  const TimingPost& post, nlohmann::json fields);

// Takes the bridge out and stops it with `grace`. The chat-started flag goes
// with it: the next bridge is announced anew.
boost::asio::awaitable<void> stop_bridge(ChatSlots& slots,
                                         std::chrono::steady_clock::duration grace);

// `local_session_id` when not empty, else `local_thread_id` when not empty,
// else the conversation the session's agent last reported; an id the agent
// said it no longer has is passed over.
std::optional<std::string> resume_identifier(const std::optional<std::string>& local_session_id,
                                             const std::optional<std::string>& local_thread_id,
                                             const ChatSlots& slots);

// The agent no longer has conversation `id` (`why`: what it said): one WARN,
// and neither the session nor the runner's folder offers it again. The new
// conversation is kept as any is (note_agent_conversation).
boost::asio::awaitable<void> drop_agent_conversation(const state::ChatSessionContext& ctx,
                                                     ChatSlots& slots, const std::string& id,
                                                     const std::string& why);

// Takes `id` as the session's agent conversation; a new one is also kept in
// the runner's folder when the session keeps its conversation.
boost::asio::awaitable<void> note_agent_conversation(const state::ChatSessionContext& ctx,
                                                     ChatSlots& slots,
                                                     const std::optional<std::string>& id);

// The session's turn-active flag (read by the runner loop) and the runner's
// chat-turn state together.
void set_turn_flags(state::ChatSessionContext& ctx, bool active);

// Notes in the open-turn record what the bridge's agent leaves running
// beside its processes (an OpenClaw chat's acpx session), so that a daemon
// killed during turn `message_id` can end it at its next start.
boost::asio::awaitable<void> note_turn_leftovers(const state::ChatSessionContext& ctx,
                                                 const ChatSlots& slots,
                                                 const util::Uuid& message_id);

// The session took the admitted messages `message_ids`: each one's turn is on
// record now, or it was answered, or its chat closed (state::ChatAdmissions).
boost::asio::awaitable<void> note_messages_taken(const state::ChatSessionContext& ctx,
                                                 std::vector<util::Uuid> message_ids);

// Sends through the session's outbound link and waits; failures are ignored.
boost::asio::awaitable<void> send_chat(const state::ChatSessionContext& ctx,
                                       cloud::ClientMsg message);

boost::asio::awaitable<void> send_chat_failed(const state::ChatSessionContext& ctx,
                                              std::string code, std::optional<std::string> detail);
boost::asio::awaitable<void> send_chat_closed(const state::ChatSessionContext& ctx);

// JSON null for an absent text.
nlohmann::json json_text_or_null(const std::optional<std::string>& text);

}  // namespace korvel::chat
