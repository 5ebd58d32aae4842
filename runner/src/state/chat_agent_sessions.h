// The agent's own conversation of each chat session (Codex's thread, Claude
// Code's session, ...), kept in the runner's folder beside the open chat turns
// ("chat_agent_sessions.json"), so that a chat whose daemon was restarted
// resumes its conversation when the cloud's next message names none. A
// record lives until its chat session is closed; a daemon's stop or an idle
// session's end keeps it, since the cloud may go on with the session. Records
// of chats that are never closed are bounded: one unused for
// kChatAgentSessionUnused is dropped, and beyond kChatAgentSessionsKept the
// least recently used go.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/uuid.h"

namespace korvel::state {

inline constexpr std::chrono::hours kChatAgentSessionUnused{24 * 30};
inline constexpr std::size_t kChatAgentSessionsKept = 256;

std::filesystem::path chat_agent_sessions_path(const std::filesystem::path& runner_dir);

// Blocking. `agent_kind` is the runner's kind when the id was learnt: an id
// is only handed back to the same kind of agent.
Status remember_chat_agent_session(const std::filesystem::path& runner_dir,
                                   const util::Uuid& chat_session, std::string_view agent_kind,
                                   const std::string& agent_session_id);

// Blocking; nothing when none is kept for this kind (an unreadable file is
// logged and counts as none). A record found is marked used now.
std::optional<std::string> recall_chat_agent_session(const std::filesystem::path& runner_dir,
                                                     const util::Uuid& chat_session,
                                                     std::string_view agent_kind);

// Blocking; failures are logged.
void forget_chat_agent_session(const std::filesystem::path& runner_dir,
                               const util::Uuid& chat_session);

}  // namespace korvel::state
