#include "desktop/src/chat/history_store.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <system_error>

#include "util/json/decoder.h"
#include "util/json/writer.h"
#include "util/text.h"

namespace korvel::chat {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSchema[] = {
    "CREATE TABLE IF NOT EXISTS sessions ("
    "id TEXT PRIMARY KEY, "
    "title TEXT NOT NULL DEFAULT '', "
    "workspace TEXT NOT NULL DEFAULT '', "
    "project TEXT NOT NULL DEFAULT '', "
    "working_dir TEXT NOT NULL DEFAULT '', "
    "engine_version TEXT NOT NULL DEFAULT '', "
    "engine_thread_id TEXT, "
    "created_at INTEGER NOT NULL, "
    "updated_at INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS events ("
    "id TEXT PRIMARY KEY, "
    "session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE, "
    "seq INTEGER NOT NULL, "
    "role TEXT NOT NULL, "
    "content TEXT NOT NULL DEFAULT '', "
    "tool_calls TEXT, "
    "approval_decision TEXT, "
    "created_at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_events_session_seq ON events(session_id, seq)",
};

bool is_folder_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

Error history_error(const Error& e) { return Error(fmt::format("chat history: {}", e.message())); }

Status create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(Error(fmt::format("creating {}: {}", dir.string(), ec.message())));
  return {};
}

// The account folder holds the user's conversations: only the user may enter
// it, whatever the umask made of a folder created before.
Status create_account_dir(const fs::path& dir) {
  TRY(create_dirs(dir));
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return Err(Error(fmt::format("creating {}: {}", dir.string(), ec.message())));
  return {};
}

// The engine creates the database file itself (0644 less the umask): opening
// it here first and closing that descriptor would drop every lock the engine's
// own connections in this process hold on it, and another process would then
// checkpoint or reset the log underneath them. The mode is narrowed by name
// only, before the log and its index exist: the engine gives those the main
// file's mode.
Status narrow_db_file_mode(const fs::path& path) {
  std::error_code ec;
  const fs::perms mode = fs::status(path, ec).permissions();
  if (ec) return Err(Error(ec.message()));
  const fs::perms loose = fs::perms::group_all | fs::perms::others_all;
  if ((mode & loose) == fs::perms::none) return {};
  fs::permissions(path, loose, fs::perm_options::remove, ec);
  if (ec) return Err(Error(ec.message()));
  return {};
}

Result<HistoryDb> prepare_connection(const fs::path& db_path) {
  TRY_ASSIGN(HistoryDb db, HistoryDb::open(db_path));
  TRY(narrow_db_file_mode(db_path));
  // First: the journal-mode switch itself waits for the lock it needs, which
  // another command's connection (its last close checkpoints the log) may hold.
  TRY(db.set_busy_timeout(static_cast<int>(kHistoryBusyWait.count())));
  TRY(db.exec("PRAGMA journal_mode = WAL"));
  TRY(db.exec("PRAGMA foreign_keys = 1"));
  std::int64_t version = 0;
  {
    TRY_ASSIGN(HistoryStatement stmt, db.prepare("PRAGMA user_version"));
    TRY_ASSIGN(bool row, stmt.step());
    if (row) {
      TRY_ASSIGN(version, stmt.integer(0));
    }
  }
  if (version < 1) {
    for (std::string_view sql : kSchema) {
      TRY(db.exec(sql));
    }
    TRY(db.exec("PRAGMA user_version = 1"));
  }
  return db;
}

// The engine's word that the file is no database it can read (something else
// written over it, or damaged): such a file is set aside, never written to.
bool is_damaged(const Error& e) {
  const std::string text = e.full();
  return text.find(sqlite3_errstr(SQLITE_NOTADB)) != std::string::npos ||
         text.find(sqlite3_errstr(SQLITE_CORRUPT)) != std::string::npos;
}

constexpr std::string_view kSetAsideNote = "history-set-aside";

// Moves the damaged `db_path` (and its log) to "history.db.damaged-<ms>"
// beside it and notes the new name for the page, which tells the user once.
Status set_aside_damaged(const fs::path& db_path) {
  const std::string aside =
      db_path.filename().string() + ".damaged-" + std::to_string(chat_now_millis());
  std::error_code ec;
  fs::rename(db_path, db_path.parent_path() / aside, ec);
  if (ec)
    return Err(
        Error(fmt::format("setting the damaged {} aside: {}", db_path.string(), ec.message())));
  for (const char* part : {"-wal", "-shm"}) {
    fs::path file = db_path;
    file += part;
    if (!fs::exists(file, ec)) continue;
    if (std::string(part) == "-wal")
      fs::rename(file, db_path.parent_path() / (aside + part), ec);
    else
      fs::remove(file, ec);
  }
  std::ofstream(db_path.parent_path() / kSetAsideNote, std::ios::trunc) << aside;
  return {};
}

// One setting aside at a time in this process: a command that found the file
// damaged must not move away the new one another command has just made.
std::mutex& set_aside_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void write_json(json::Writer& w, const ChatSession& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("title", v.title);
  w.member("workspace", v.workspace);
  w.member("project", v.project);
  w.member("working_dir", v.working_dir);
  w.member("engine_version", v.engine_version);
  w.member("engine_thread_id", v.engine_thread_id);  // null when absent
  w.member("created_at", v.created_at);
  w.member("updated_at", v.updated_at);
  w.end_object();
}

void write_json(json::Writer& w, const ChatEvent& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("session_id", v.session_id);
  w.member("seq", v.seq);
  w.member("role", v.role);
  w.member("content", v.content);
  w.member("tool_calls", v.tool_calls);                // null when absent
  w.member("approval_decision", v.approval_decision);  // null when absent
  w.member("created_at", v.created_at);
  w.end_object();
}

Status decode_json(json::Decoder& d, NewChatSession& v) {
  return d.record("struct NewChatSession", [&](json::Fields& f) {
    f.defaulted("title", v.title);
    f.defaulted("workspace", v.workspace);
    f.defaulted("project", v.project);
    f.defaulted("engine_version", v.engine_version);
  });
}

Status decode_json(json::Decoder& d, NewChatEvent& v) {
  return d.record("struct NewChatEvent", [&](json::Fields& f) {
    f.required("role", v.role);
    f.defaulted("content", v.content);
    f.defaulted("tool_calls", v.tool_calls);
    f.defaulted("approval_decision", v.approval_decision);
  });
}

std::string chat_account_folder_name(std::string_view account) {
  std::string name;
  for (unsigned char c : account) {
    if (name.size() == 48) break;
    if (is_folder_char(c)) name.push_back(static_cast<char>(c));
  }
  return fmt::format("{}-{:016x}", name, fnv1a64(account));
}

Result<fs::path> chat_account_dir(const fs::path& chat_dir, std::string_view account) {
  if (util::trim(account).empty()) return Err(Error(std::string(kNeedsAccount)));
  return chat_dir / chat_account_folder_name(account);
}

Result<HistoryDb> open_chat_history(const fs::path& chat_dir, std::string_view account) {
  TRY_ASSIGN(fs::path dir, chat_account_dir(chat_dir, account));
  TRY(create_account_dir(dir));
  fs::path db_path = dir / "history.db";
  auto db = prepare_connection(db_path);
  if (!db && is_damaged(db.error())) {
    // A history that cannot be read must not stop the chat: the damaged file
    // is kept under another name and a new one is made.
    std::lock_guard lock(set_aside_mutex());
    db = prepare_connection(db_path);
    if (!db && is_damaged(db.error())) {
      TRY(set_aside_damaged(db_path));
      db = prepare_connection(db_path);
    }
  }
  if (!db) return Err(history_error(db.error()));
  return std::move(db).value();
}

Result<std::optional<std::string>> take_set_aside_note(const fs::path& chat_dir,
                                                       std::string_view account) {
  TRY_ASSIGN(fs::path dir, chat_account_dir(chat_dir, account));
  const fs::path note = dir / kSetAsideNote;
  std::ifstream in(note);
  if (!in) return std::optional<std::string>();
  std::string name((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::error_code ec;
  fs::remove(note, ec);
  if (ec) return Err(Error(fmt::format("removing {}: {}", note.string(), ec.message())));
  return std::optional<std::string>(std::move(name));
}

Status remove_chat_history_dir(const fs::path& chat_dir, std::string_view account) {
  TRY_ASSIGN(fs::path dir, chat_account_dir(chat_dir, account));
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Err(Error(fmt::format("removing chat history {}: {}", dir.string(), ec.message())));
  }
  return {};
}

Status is_valid_path_component(std::string_view component) {
  bool ok = !component.empty();
  for (unsigned char c : component) ok = ok && is_folder_char(c);
  if (!ok) return Err(Error(fmt::format("invalid path component {}", util::quoted(component))));
  return {};
}

Result<fs::path> resolve_chat_working_dir(const fs::path& chat_dir, std::string_view account,
                                          std::string_view workspace, std::string_view project) {
  TRY_ASSIGN(fs::path dir, chat_account_dir(chat_dir, account));
  TRY(is_valid_path_component(workspace));
  TRY(is_valid_path_component(project));
  fs::path work = dir / "workdirs" / std::string(workspace) / std::string(project);
  TRY(create_account_dir(dir));
  TRY(create_dirs(work));
  return work;
}

Result<ChatSession> read_session_row(const HistoryStatement& row) {
  ChatSession s;
  TRY_ASSIGN(s.id, row.text(0));
  TRY_ASSIGN(s.title, row.text(1));
  TRY_ASSIGN(s.workspace, row.text(2));
  TRY_ASSIGN(s.project, row.text(3));
  TRY_ASSIGN(s.working_dir, row.text(4));
  TRY_ASSIGN(s.engine_version, row.text(5));
  TRY_ASSIGN(s.engine_thread_id, row.optional_text(6));
  TRY_ASSIGN(s.created_at, row.integer(7));
  TRY_ASSIGN(s.updated_at, row.integer(8));
  return s;
}

Result<ChatEvent> read_event_row(const HistoryStatement& row) {
  ChatEvent e;
  TRY_ASSIGN(e.id, row.text(0));
  TRY_ASSIGN(e.session_id, row.text(1));
  TRY_ASSIGN(e.seq, row.integer(2));
  TRY_ASSIGN(e.role, row.text(3));
  TRY_ASSIGN(e.content, row.text(4));
  TRY_ASSIGN(e.tool_calls, row.optional_text(5));
  TRY_ASSIGN(e.approval_decision, row.optional_text(6));
  TRY_ASSIGN(e.created_at, row.integer(7));
  return e;
}

std::int64_t chat_now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace korvel::chat
