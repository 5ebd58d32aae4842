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
#include "desktop/src/commands/command_table.h"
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
// One page of a session's events: the `limit` newest ones with a seq below
// `before_seq` (each bound only when given). A long chat is read from its end,
// a page at a time, so opening it costs the same however long it is.
struct EventPage {
  std::optional<std::int64_t> before_seq;
  std::optional<std::int64_t> limit;
};

// The page's events in ascending seq; every event without a page.
Result<std::vector<ChatEvent>> chat_list_events(const std::filesystem::path& chat_dir,
                                                std::string_view account,
                                                std::string_view session_id,
                                                const EventPage& page = {});
Status chat_clear_history(const std::filesystem::path& chat_dir, std::string_view account);
Result<std::string> chat_working_dir(const std::filesystem::path& chat_dir,
                                     std::string_view account, std::string_view workspace,
                                     std::string_view project);

// The page's entry: one call of a command named in
// chat_history_command_names, its named arguments read as every desktop
// command's are (a refusal reads "invalid args `{key}` for command `{name}`:
// {reason}" and touches nothing); the answer is the command's JSON value.
std::vector<std::string_view> chat_history_command_names();
desktop::CommandResult run_chat_history_command(const desktop::CommandCall& call,
                                                const std::filesystem::path& chat_dir);
// The same on the text of the arguments object; the answer is the value's
// compact text.
Result<std::string> run_chat_history_command(std::string_view name,
                                             const std::filesystem::path& chat_dir,
                                             std::string_view args);

}  // namespace korvel::chat
