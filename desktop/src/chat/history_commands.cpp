#include "desktop/src/chat/history_commands.h"

#include <fmt/format.h>

#include <array>

#include "util/json/decoder.h"
#include "util/json/writer.h"
#include "util/text.h"
#include "util/uuid.h"

namespace korvel::chat {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSessionColumns =
    "id, title, workspace, project, working_dir, engine_version, engine_thread_id, created_at, "
    "updated_at";

Error db_fault(const Error& e) { return Error(fmt::format("chat history: {}", e.message())); }

Status no_session(std::string_view id) { return Err(Error(fmt::format("no chat session {}", id))); }

// An update that must hit a row: rename and thread id.
Status update_session(const fs::path& chat_dir, std::string_view account, std::string_view sql,
                      std::string_view session_id, std::string_view value) {
  std::int64_t now = chat_now_millis();
  TRY_ASSIGN(HistoryDb db, open_chat_history(chat_dir, account));
  std::int64_t changed = 0;
  Status run = [&]() -> Status {
    TRY_ASSIGN(HistoryStatement stmt, db.prepare(sql));
    TRY(stmt.bind(1, session_id));
    TRY(stmt.bind(2, value));
    TRY(stmt.bind(3, now));
    TRY(stmt.step());
    changed = db.changes();
    return {};
  }();
  if (!run) return Err(db_fault(run.error()));
  if (changed == 0) return no_session(session_id);
  return {};
}

}  // namespace

Result<ChatSession> chat_create_session(const fs::path& chat_dir, std::string_view account,
                                        const NewChatSession& session) {
  TRY_ASSIGN(fs::path work,
             resolve_chat_working_dir(chat_dir, account, session.workspace, session.project));
  TRY_ASSIGN(HistoryDb db, open_chat_history(chat_dir, account));
  ChatSession out;
  out.created_at = out.updated_at = chat_now_millis();
  out.id = util::Uuid::new_v4().to_string();
  out.title = session.title;
  out.workspace = session.workspace;
  out.project = session.project;
  out.working_dir = util::decode_utf8_lossy(work.string());
  out.engine_version = session.engine_version;
  Status run = [&]() -> Status {
    TRY_ASSIGN(HistoryStatement stmt,
               db.prepare("INSERT INTO sessions (id, title, workspace, project, working_dir, "
                          "engine_version, engine_thread_id, created_at, updated_at) VALUES (?1, "
                          "?2, ?3, ?4, ?5, ?6, NULL, ?7, ?7)"));
    TRY(stmt.bind(1, std::string_view(out.id)));
    TRY(stmt.bind(2, std::string_view(out.title)));
    TRY(stmt.bind(3, std::string_view(out.workspace)));
    TRY(stmt.bind(4, std::string_view(out.project)));
    TRY(stmt.bind(5, std::string_view(out.working_dir)));
    TRY(stmt.bind(6, std::string_view(out.engine_version)));
    TRY(stmt.bind(7, out.created_at));
    TRY(stmt.step());
    return {};
  }();
  if (!run) return Err(db_fault(run.error()));
  return out;
}

Result<std::vector<ChatSession>> chat_list_sessions(const fs::path& chat_dir,
                                                    std::string_view account) {
  TRY_ASSIGN(HistoryDb db, open_chat_history(chat_dir, account));
  std::vector<ChatSession> out;
  Status run = [&]() -> Status {
    TRY_ASSIGN(HistoryStatement stmt,
               db.prepare(fmt::format("SELECT {} FROM sessions ORDER BY updated_at DESC, "
                                      "created_at DESC",
                                      kSessionColumns)));
    while (true) {
      TRY_ASSIGN(bool row, stmt.step());
      if (!row) return {};
      TRY_ASSIGN(ChatSession s, read_session_row(stmt));
      out.push_back(std::move(s));
    }
  }();
  if (!run) return Err(db_fault(run.error()));
  return out;
}

Result<std::optional<ChatSession>> chat_get_session(const fs::path& chat_dir,
                                                    std::string_view account,
                                                    std::string_view session_id) {
  TRY_ASSIGN(HistoryDb db, open_chat_history(chat_dir, account));
  std::optional<ChatSession> out;
  Status run = [&]() -> Status {
    TRY_ASSIGN(HistoryStatement stmt,
               db.prepare(fmt::format("SELECT {} FROM sessions WHERE id = ?1", kSessionColumns)));
    TRY(stmt.bind(1, session_id));
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) return {};
    TRY_ASSIGN(ChatSession s, read_session_row(stmt));
    out = std::move(s);
    return {};
  }();
  if (!run) return Err(db_fault(run.error()));
  return out;
}

Status chat_rename_session(const fs::path& chat_dir, std::string_view account,
                           std::string_view session_id, std::string_view title) {
  return update_session(chat_dir, account,
                        "UPDATE sessions SET title = ?2, updated_at = ?3 WHERE id = ?1", session_id,
                        title);
}

Status chat_set_thread_id(const fs::path& chat_dir, std::string_view account,
                          std::string_view session_id, std::string_view engine_thread_id) {
  return update_session(chat_dir, account,
                        "UPDATE sessions SET engine_thread_id = ?2, updated_at = ?3 WHERE id = ?1",
                        session_id, engine_thread_id);
}

Status chat_delete_session(const fs::path& chat_dir, std::string_view account,
                           std::string_view session_id) {
  TRY_ASSIGN(HistoryDb db, open_chat_history(chat_dir, account));
  Status run = [&]() -> Status {
    TRY_ASSIGN(HistoryStatement stmt, db.prepare("DELETE FROM sessions WHERE id = ?1"));
    TRY(stmt.bind(1, session_id));
    TRY(stmt.step());
    return {};
  }();
  if (!run) return Err(db_fault(run.error()));
  return {};
}

Result<ChatEvent> chat_append_event(const fs::path& chat_dir, std::string_view account,
                                    std::string_view session_id, const NewChatEvent& event) {
  TRY_ASSIGN(HistoryDb db, open_chat_history(chat_dir, account));
  ChatEvent out;
  out.created_at = chat_now_millis();
  out.session_id = std::string(session_id);
  out.role = event.role;
  out.content = event.content;
  out.tool_calls = event.tool_calls;
  out.approval_decision = event.approval_decision;
  bool missing = false;
  bool begun = false;
  Status run = [&]() -> Status {
    TRY(db.exec("BEGIN DEFERRED"));
    begun = true;
    {
      TRY_ASSIGN(HistoryStatement exists, db.prepare("SELECT 1 FROM sessions WHERE id = ?1"));
      TRY(exists.bind(1, session_id));
      TRY_ASSIGN(bool row, exists.step());
      if (!row) {
        missing = true;
        return {};
      }
    }
    {
      TRY_ASSIGN(HistoryStatement next,
                 db.prepare("SELECT COALESCE(MAX(seq), 0) + 1 FROM events WHERE session_id = ?1"));
      TRY(next.bind(1, session_id));
      TRY(next.step());
      TRY_ASSIGN(out.seq, next.integer(0));
    }
    out.id = util::Uuid::new_v4().to_string();
    {
      TRY_ASSIGN(HistoryStatement insert,
                 db.prepare("INSERT INTO events (id, session_id, seq, role, content, tool_calls, "
                            "approval_decision, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                            "?8)"));
      TRY(insert.bind(1, std::string_view(out.id)));
      TRY(insert.bind(2, session_id));
      TRY(insert.bind(3, out.seq));
      TRY(insert.bind(4, std::string_view(out.role)));
      TRY(insert.bind(5, std::string_view(out.content)));
      TRY(insert.bind(6, out.tool_calls));
      TRY(insert.bind(7, out.approval_decision));
      TRY(insert.bind(8, out.created_at));
      TRY(insert.step());
    }
    {
      TRY_ASSIGN(HistoryStatement touch,
                 db.prepare("UPDATE sessions SET updated_at = ?2 WHERE id = ?1"));
      TRY(touch.bind(1, session_id));
      TRY(touch.bind(2, out.created_at));
      TRY(touch.step());
    }
    TRY(db.exec("COMMIT"));
    begun = false;
    return {};
  }();
  if (begun) (void)db.exec("ROLLBACK");
  if (!run) return Err(db_fault(run.error()));
  if (missing) return Err(Error(fmt::format("no chat session {}", session_id)));
  return out;
}

Result<std::vector<ChatEvent>> chat_list_events(const fs::path& chat_dir, std::string_view account,
                                                std::string_view session_id) {
  TRY_ASSIGN(HistoryDb db, open_chat_history(chat_dir, account));
  std::vector<ChatEvent> out;
  Status run = [&]() -> Status {
    TRY_ASSIGN(HistoryStatement stmt,
               db.prepare("SELECT id, session_id, seq, role, content, tool_calls, "
                          "approval_decision, created_at FROM events WHERE session_id = ?1 ORDER "
                          "BY seq ASC"));
    TRY(stmt.bind(1, session_id));
    while (true) {
      TRY_ASSIGN(bool row, stmt.step());
      if (!row) return {};
      TRY_ASSIGN(ChatEvent e, read_event_row(stmt));
      out.push_back(std::move(e));
    }
  }();
  if (!run) return Err(db_fault(run.error()));
  return out;
}

Status chat_clear_history(const fs::path& chat_dir, std::string_view account) {
  return remove_chat_history_dir(chat_dir, account);
}

Result<std::string> chat_working_dir(const fs::path& chat_dir, std::string_view account,
                                     std::string_view workspace, std::string_view project) {
  TRY_ASSIGN(fs::path dir, resolve_chat_working_dir(chat_dir, account, workspace, project));
  return util::decode_utf8_lossy(dir.string());
}

// ------------------------------------------------------------ the JSON entry

namespace {

struct HistoryArgs {
  std::string account;
  std::string session_id;
  std::string title;
  std::string engine_thread_id;
  std::string workspace;
  std::string project;
  NewChatSession session;
  NewChatEvent event;
};

// Which keys each command requires, in the order the error reports them.
struct HistoryCommandKeys {
  std::string_view name;
  bool session_id, title, thread, workspace_project, session, event;
};

constexpr std::array<HistoryCommandKeys, 10> kHistoryCommands{{
    {"chat_create_session", false, false, false, false, true, false},
    {"chat_list_sessions", false, false, false, false, false, false},
    {"chat_get_session", true, false, false, false, false, false},
    {"chat_rename_session", true, true, false, false, false, false},
    {"chat_delete_session", true, false, false, false, false, false},
    {"chat_set_thread_id", true, false, true, false, false, false},
    {"chat_append_event", true, false, false, false, false, true},
    {"chat_list_events", true, false, false, false, false, false},
    {"chat_clear_history", false, false, false, false, false, false},
    {"chat_working_dir", false, false, false, true, false, false},
}};

const HistoryCommandKeys* find_history_command(std::string_view name) {
  for (const auto& c : kHistoryCommands)
    if (c.name == name) return &c;
  return nullptr;
}

Result<HistoryArgs> decode_history_args(const HistoryCommandKeys& keys, std::string_view text) {
  HistoryArgs a;
  json::Decoder d(text);
  Status s = d.record(
      "command arguments",
      [&](json::Fields& f) {
        f.required("account", a.account);
        if (keys.session_id) f.required("sessionId", a.session_id);
        if (keys.title) f.required("title", a.title);
        if (keys.thread) f.required("engineThreadId", a.engine_thread_id);
        if (keys.workspace_project) {
          f.required("workspace", a.workspace);
          f.required("project", a.project);
        }
        if (keys.session) f.required("session", a.session);
        if (keys.event) f.required("event", a.event);
      },
      json::RecordOptions{.positional = false});
  if (s) s = d.finish();
  if (!s) {
    return Err(
        Error(fmt::format("invalid args for command `{}`: {}", keys.name, s.error().message())));
  }
  return a;
}

}  // namespace

bool is_chat_history_command(std::string_view name) {
  return find_history_command(name) != nullptr;
}

Result<std::string> run_chat_history_command(std::string_view name, const fs::path& chat_dir,
                                             std::string_view args) {
  const HistoryCommandKeys* keys = find_history_command(name);
  if (!keys) return Err(Error(fmt::format("unknown chat history command {}", name)));
  TRY_ASSIGN(HistoryArgs a, decode_history_args(*keys, args));
  const std::string null_text = "null";
  if (name == "chat_create_session") {
    TRY_ASSIGN(ChatSession s, chat_create_session(chat_dir, a.account, a.session));
    return json::to_json(s);
  }
  if (name == "chat_list_sessions") {
    TRY_ASSIGN(auto list, chat_list_sessions(chat_dir, a.account));
    return json::to_json(list);
  }
  if (name == "chat_get_session") {
    TRY_ASSIGN(auto s, chat_get_session(chat_dir, a.account, a.session_id));
    return s ? json::to_json(*s) : null_text;
  }
  if (name == "chat_rename_session") {
    TRY(chat_rename_session(chat_dir, a.account, a.session_id, a.title));
    return null_text;
  }
  if (name == "chat_delete_session") {
    TRY(chat_delete_session(chat_dir, a.account, a.session_id));
    return null_text;
  }
  if (name == "chat_set_thread_id") {
    TRY(chat_set_thread_id(chat_dir, a.account, a.session_id, a.engine_thread_id));
    return null_text;
  }
  if (name == "chat_append_event") {
    TRY_ASSIGN(ChatEvent e, chat_append_event(chat_dir, a.account, a.session_id, a.event));
    return json::to_json(e);
  }
  if (name == "chat_list_events") {
    TRY_ASSIGN(auto list, chat_list_events(chat_dir, a.account, a.session_id));
    return json::to_json(list);
  }
  if (name == "chat_clear_history") {
    TRY(chat_clear_history(chat_dir, a.account));
    return null_text;
  }
  TRY_ASSIGN(std::string dir, chat_working_dir(chat_dir, a.account, a.workspace, a.project));
  std::string out;
  json::Writer w(out);
  w.string(dir);
  return out;
}

}  // namespace korvel::chat
