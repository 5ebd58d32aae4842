// One chat turn and the session steps it shares with the warm-up: the
// workspace, the bridge, and the messages a turn sends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "chat/chat_slots.h"
#include "daemon/state/chat_session.h"
#include "util/result.h"

namespace korvel::chat {

// Carries one user message through the agent. Success carries the close flag:
// the session must end (a close or stop reached the turn, or the turn ended
// with chat_failed). An error is a preparation failure the turn did not report.
boost::asio::awaitable<Result<bool>> run_chat_turn(daemon::chat_command::UserMessage message,
                                                   daemon::ChatSessionContext& ctx,
                                                   ChatSlots& slots);

// The session's workspace: claims the runner's chat workspace and resolves the
// session's folder when the slot is empty (`cwd` is looked at only then).
boost::asio::awaitable<Status> ensure_chat_workspace(daemon::ChatSessionContext& ctx,
                                                     ChatSlots& slots,
                                                     const std::optional<std::string>& cwd);

// Shuts down a bridge whose process has exited and clears the chat-started
// flag.
boost::asio::awaitable<void> drop_dead_bridge(ChatSlots& slots);

// Takes the bridge out and stops it with `grace`.
boost::asio::awaitable<void> stop_bridge(ChatSlots& slots,
                                         std::chrono::steady_clock::duration grace);

// `local_session_id` when not empty, else `local_thread_id` when not empty.
std::optional<std::string> resume_identifier(const std::optional<std::string>& local_session_id,
                                             const std::optional<std::string>& local_thread_id);

// Sends through the session's outbound link and waits; failures are ignored.
boost::asio::awaitable<void> send_chat(const daemon::ChatSessionContext& ctx,
                                       cloud::ClientMsg message);

boost::asio::awaitable<void> send_chat_failed(const daemon::ChatSessionContext& ctx,
                                              std::string code, std::optional<std::string> detail);
boost::asio::awaitable<void> send_chat_closed(const daemon::ChatSessionContext& ctx);

// JSON null for an absent text.
nlohmann::json json_text_or_null(const std::optional<std::string>& text);

}  // namespace korvel::chat
