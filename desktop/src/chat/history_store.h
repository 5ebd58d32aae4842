// The local chat history of one signed-in account: its folder under the
// managed chat folder, its SQLite database `history.db` and the working
// folders its chat sessions run in.
//
// There is no long-lived store object: every command opens its own connection
// with open_chat_history and drops it before it replies, and concurrent
// commands are ordered by the database's own locking (write-ahead log, and a
// writer waits up to kHistoryBusyWait for the one ahead of it). The account text is used only for
// the blank check and the folder name, so two spellings of one account are two histories.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/chat/history_db.h"
#include "util/result.h"

namespace korvel::json {
class Writer;
class Decoder;
}  // namespace korvel::json

namespace korvel::chat {

struct ChatSession {
  std::string id;
  std::string title;
  std::string workspace;
  std::string project;
  std::string working_dir;
  std::string engine_version;
  std::optional<std::string> engine_thread_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const ChatSession&) const = default;
};

struct ChatEvent {
  std::string id;
  std::string session_id;
  std::int64_t seq = 0;
  std::string role;
  std::string content;
  std::optional<std::string> tool_calls;
  std::optional<std::string> approval_decision;
  std::int64_t created_at = 0;
  bool operator==(const ChatEvent&) const = default;
};

// Absent keys are empty texts; a present key must be a string.
struct NewChatSession {
  std::string title;
  std::string workspace;
  std::string project;
  std::string engine_version;
};

struct NewChatEvent {
  std::string role;  // required
  std::string content;
  std::optional<std::string> tool_calls;
  std::optional<std::string> approval_decision;
};

void write_json(json::Writer& w, const ChatSession& v);
void write_json(json::Writer& w, const ChatEvent& v);
Status decode_json(json::Decoder& d, NewChatSession& v);
Status decode_json(json::Decoder& d, NewChatEvent& v);

// How long a command waits for a database another connection (of this
// desktop, another one or a `sqlite3` reader) keeps busy before it fails with
// "chat history: database is locked": as long as a person would wait for a
// message to be kept, far longer than a loaded machine needs.
inline constexpr std::chrono::milliseconds kHistoryBusyWait{30000};

// "chat history requires a signed-in account" for a blank account.
inline constexpr std::string_view kNeedsAccount = "chat history requires a signed-in account";

// The folder's name: the account's letters, digits, "-" and "_" (at most 48),
// a hyphen, and the 64-bit FNV-1a of the account's bytes in 16 hex digits.
std::string chat_account_folder_name(std::string_view account);
// chat_dir/<folder name>; creates nothing.
Result<std::filesystem::path> chat_account_dir(const std::filesystem::path& chat_dir,
                                               std::string_view account);

// Creates the account folder when missing (mode 0700), opens `history.db`
// (mode 0600; only the engine ever opens the file),
// sets WAL, foreign keys and the busy time-out, and brings a new database to
// schema version 1. Database faults read "chat history: {engine text}".
// A file the engine says is no database or is damaged is set aside as
// "history.db.damaged-<ms>" (its log with it) and a new one is made, so that
// the chat goes on; take_set_aside_note() then names it, once.
Result<HistoryDb> open_chat_history(const std::filesystem::path& chat_dir,
                                    std::string_view account);

// The name a damaged history was set aside under since the last call, or none.
Result<std::optional<std::string>> take_set_aside_note(const std::filesystem::path& chat_dir,
                                                       std::string_view account);

// Removes the account's folder with everything in it; a missing folder is fine.
Status remove_chat_history_dir(const std::filesystem::path& chat_dir, std::string_view account);

// Non-empty, ASCII letters, digits, "-" and "_" only: one plain folder name.
Status is_valid_path_component(std::string_view component);

// <account folder>/workdirs/<workspace>/<project>, created when missing. Both
// names are checked before anything is created.
Result<std::filesystem::path> resolve_chat_working_dir(const std::filesystem::path& chat_dir,
                                                       std::string_view account,
                                                       std::string_view workspace,
                                                       std::string_view project);

// Rows selected as the tables' columns in table order.
Result<ChatSession> read_session_row(const HistoryStatement& row);
Result<ChatEvent> read_event_row(const HistoryStatement& row);

// Whole milliseconds since the Unix epoch; 0 before it.
std::int64_t chat_now_millis();

}  // namespace korvel::chat
