// The chat history commands of the front end: sessions (create, list, get,
// rename, delete, engine thread id) and events (append, list), clearing an
// account's history and handing out chat working folders.
//
// Each command opens its own connection (open_chat_history) and closes it
// before it answers; nothing is kept between commands. `chat_dir` is the
// managed layout's chat folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/chat/history_store.h"
#include "util/result.h"

namespace korvel::chat {

Result<ChatSession> chat_create_session(const std::filesystem::path& chat_dir,
                                        std::string_view account, const NewChatSession& session);
Result<std::vector<ChatSession>> chat_list_sessions(const std::filesystem::path& chat_dir,
                                                    std::string_view account);
Result<std::optional<ChatSession>> chat_get_session(const std::filesystem::path& chat_dir,
                                                    std::string_view account,
                                                    std::string_view session_id);
Status chat_rename_session(const std::filesystem::path& chat_dir, std::string_view account,
                           std::string_view session_id, std::string_view title);
Status chat_delete_session(const std::filesystem::path& chat_dir, std::string_view account,
                           std::string_view session_id);
Status chat_set_thread_id(const std::filesystem::path& chat_dir, std::string_view account,
                          std::string_view session_id, std::string_view engine_thread_id);

Result<ChatEvent> chat_append_event(const std::filesystem::path& chat_dir, std::string_view account,
                                    std::string_view session_id, const NewChatEvent& event);
Result<std::vector<ChatEvent>> chat_list_events(const std::filesystem::path& chat_dir,
                                                std::string_view account,
                                                std::string_view session_id);
Status chat_clear_history(const std::filesystem::path& chat_dir, std::string_view account);
Result<std::string> chat_working_dir(const std::filesystem::path& chat_dir,
                                     std::string_view account, std::string_view workspace,
                                     std::string_view project);

// The command layer's entry: `args` is the invocation's JSON object (camelCase
// keys); the answer is the reply's JSON text. Unknown names fail with
// "unknown chat history command {}". Argument faults read
// "invalid args for command `{name}`: {reader's text}".
bool is_chat_history_command(std::string_view name);
Result<std::string> run_chat_history_command(std::string_view name,
                                             const std::filesystem::path& chat_dir,
                                             std::string_view args);

}  // namespace korvel::chat
