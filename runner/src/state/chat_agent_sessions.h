// The agent's own conversation of each chat session (Codex's thread, Claude
// Code's session, ...), kept in the runner's folder beside the open chat turns
// ("chat_agent_sessions.json"), so that a chat whose daemon was restarted
// resumes its conversation when the cloud's next message names none. A
// record lives until its chat session is closed; a daemon's stop or an idle
// session's end keeps it, since the cloud may go on with the session.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/uuid.h"

namespace korvel::state {

std::filesystem::path chat_agent_sessions_path(const std::filesystem::path& runner_dir);

// Blocking. `agent_kind` is the runner's kind when the id was learnt: an id
// is only handed back to the same kind of agent.
Status remember_chat_agent_session(const std::filesystem::path& runner_dir,
                                   const util::Uuid& chat_session, std::string_view agent_kind,
                                   const std::string& agent_session_id);

// Blocking; nothing when none is kept for this kind (an unreadable file is
// logged and counts as none).
std::optional<std::string> recall_chat_agent_session(const std::filesystem::path& runner_dir,
                                                     const util::Uuid& chat_session,
                                                     std::string_view agent_kind);

// Blocking; failures are logged.
void forget_chat_agent_session(const std::filesystem::path& runner_dir,
                               const util::Uuid& chat_session);

}  // namespace korvel::state
