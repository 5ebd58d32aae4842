/*
 * Keeps chat sessions and their events in a per-account history database and offers these
 * operations as named commands with JSON arguments and replies. Each database operation opens the
 * history itself and holds it only until it returns, so calls share nothing but the stored data.
 * Its statements run in a lambda, which brings every failure to one place where it gets the "chat
 * history: " prefix. A command call is looked up in a table; the body found there reads its
 * arguments, stops if one is refused, runs the operation and turns the record into JSON.
 */
#include "desktop/src/chat/history_commands.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "desktop/src/commands/args.h"
#include "util/json/decoder.h"
#include "util/json/dom.h"
#include "util/json/writer.h"
#include "util/text.h"
#include "util/uuid.h"

namespace korvel::chat {

namespace fs = std::filesystem;

namespace {

// Both session queries select this one list, so read_session_row gets the same columns in the same
// order from either.
constexpr std::string_view kSessionColumns =
    "id, title, workspace, project, working_dir, engine_version, engine_thread_id, created_at, "
    "updated_at";

// Marks an error as coming from the database: "disk full" becomes "chat history: disk full".
// Errors from opening the history are passed on without this prefix.
Error db_fault(const Error& e) { return Error(fmt::format("chat history: {}", e.message())); }

Status no_session(std::string_view id) { return Err(Error(fmt::format("no chat session {}", id))); }

// An update that must hit a row: rename and thread id.
Status update_session(const fs::path& chat_dir, std::string_view account, std::string_view sql,
                      std::string_view session_id, std::string_view value) {
  // The time is taken once and becomes the session's updated_at, so a rename or a new thread id
  // also moves the session up in the list.
  std::int64_t now = chat_now_millis();
  TRY_ASSIGN(HistoryDb db, open_chat_history(chat_dir, account));
  std::int64_t changed = 0;
  // TRY returns from the lambda, not from the function, so whichever step fails ends up at the
  // single db_fault below.
  Status run = [&]() -> Status {
    TRY_ASSIGN(HistoryStatement stmt, db.prepare(sql));
    // The SQL handed in must use ?1 for the session id, ?2 for the new value and ?3 for the time.
    TRY(stmt.bind(1, session_id));
    TRY(stmt.bind(2, value));
    TRY(stmt.bind(3, now));
    TRY(stmt.step());
    // SQLite counts the rows an UPDATE matched, even if the value stays the same. Renaming a
    // session to its present title gives 1, and 0 means that the id does not exist.
    changed = db.changes();
    return {};
  }();
  if (!run) return Err(db_fault(run.error()));
  if (changed == 0) return no_session(session_id);
  return {};
}

}  // namespace

// Resolves the working directory before it touches the database, so a workspace or project that
// cannot be resolved leaves no row behind. The record returned is the one whose values were bound,
// not one read back.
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
  // A path may contain bytes that are not UTF-8. They are replaced here so the column and the JSON
  // reply hold valid text, which for such a path is no longer the exact name on disk.
  out.working_dir = util::decode_utf8_lossy(work.string());
  out.engine_version = session.engine_version;
  // The thread id starts as NULL and is filled in by chat_set_thread_id. Both time columns take
  // ?7, so a new session has equal times.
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

// Returns the sessions with the latest change first; equal update times are ordered by creation,
// again newest first. An account without sessions gives an empty list, not an error.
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
      // step() yields true while there is a row to read and false at the end, which is the only
      // successful way out of this loop.
      TRY_ASSIGN(bool row, stmt.step());
      if (!row) return {};
      TRY_ASSIGN(ChatSession s, read_session_row(stmt));
      out.push_back(std::move(s));
    }
  }();
  if (!run) return Err(db_fault(run.error()));
  return out;
}

// An unknown id is a success with an empty optional, whereas renaming or appending to one is an
// error.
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

// The number of deleted rows is not looked at, so deleting an unknown id succeeds and the call can
// be repeated.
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

// Checks the session, picks the next sequence number, inserts the event and updates the session's
// time in one write transaction, so either all of it is stored or none.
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
  // Kept apart from the lambda's status so that a missing session is reported as "no chat session
  // ..." without the database prefix.
  bool missing = false;
  // True exactly while a transaction is open, which decides whether the ROLLBACK below is needed.
  bool begun = false;
  Status run = [&]() -> Status {
    // Immediate: a deferred transaction that has read and then writes is
    // refused at once ("database is locked", the busy wait does not apply)
    // when another write committed meanwhile, and the reply would be lost.
    TRY(db.begin_immediate(kHistoryBusyWait));
    // Set only after the begin has succeeded; if that failed, there is nothing to roll back.
    begun = true;
    {
      // Each statement has a block of its own, so it is gone before the next one is prepared and
      // before the COMMIT.
      TRY_ASSIGN(HistoryStatement exists, db.prepare("SELECT 1 FROM sessions WHERE id = ?1"));
      TRY(exists.bind(1, session_id));
      TRY_ASSIGN(bool row, exists.step());
      if (!row) {
        missing = true;
        // Leaves with a success status but with begun still true, so the ROLLBACK ends the
        // transaction before the missing session is reported.
        return {};
      }
    }
    {
      // A session without events has a NULL maximum, which COALESCE turns into 0, so the first
      // event gets 1; after 1, 2 and 3 comes 4. The write transaction is already held, so no other
      // writer can take the same number between this read and the insert.
      TRY_ASSIGN(HistoryStatement next,
                 db.prepare("SELECT COALESCE(MAX(seq), 0) + 1 FROM events WHERE session_id = ?1"));
      TRY(next.bind(1, session_id));
      // An aggregate without GROUP BY yields exactly one row, so there is no end-of-rows case to
      // handle.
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
      // Uses the event's own time, so the session's updated_at equals the created_at of the event
      // just added.
      TRY(touch.bind(2, out.created_at));
      TRY(touch.step());
    }
    // If the commit fails, begun is still true and the rollback runs.
    TRY(db.exec("COMMIT"));
    begun = false;
    return {};
  }();
  // The rollback's own result is ignored, so that the caller gets the error that led here.
  if (begun) (void)db.exec("ROLLBACK");
  if (!run) return Err(db_fault(run.error()));
  if (missing) return Err(Error(fmt::format("no chat session {}", session_id)));
  return out;
}

// Returns one page of events in ascending order, taken from the newest end. With events 1 to 5, a
// before_seq of 5 and a limit of 2, the inner query picks 4 and 3 and the outer one returns 3, 4.
// Passing 3 next gives 1, 2.
Result<std::vector<ChatEvent>> chat_list_events(const fs::path& chat_dir, std::string_view account,
                                                std::string_view session_id,
                                                const EventPage& page) {
  TRY_ASSIGN(HistoryDb db, open_chat_history(chat_dir, account));
  std::vector<ChatEvent> out;
  Status run = [&]() -> Status {
    // The newest rows first through the (session_id, seq) index, turned back
    // into ascending order; a negative limit is no limit.
    TRY_ASSIGN(HistoryStatement stmt,
               db.prepare("SELECT * FROM (SELECT id, session_id, seq, role, content, tool_calls, "
                          "approval_decision, created_at FROM events WHERE session_id = ?1 AND "
                          "seq < ?2 ORDER BY seq DESC LIMIT ?3) ORDER BY seq ASC"));
    TRY(stmt.bind(1, session_id));
    // The bound is exclusive. Without one, the largest 64-bit value stands in, so the same SQL
    // serves the first page too.
    TRY(stmt.bind(2, page.before_seq.value_or(std::numeric_limits<std::int64_t>::max())));
    TRY(stmt.bind(3, page.limit.value_or(-1)));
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

// Removes the account's history directory as a whole and does not open the database for it.
Status chat_clear_history(const fs::path& chat_dir, std::string_view account) {
  return remove_chat_history_dir(chat_dir, account);
}

Result<std::string> chat_working_dir(const fs::path& chat_dir, std::string_view account,
                                     std::string_view workspace, std::string_view project) {
  TRY_ASSIGN(fs::path dir, resolve_chat_working_dir(chat_dir, account, workspace, project));
  return util::decode_utf8_lossy(dir.string());
}

// ------------------------------------------------------------ the page's entry

namespace {

using desktop::Args;
using desktop::CommandResult;

// A record (or a list of records) as the table's JSON value, its members in
// the record's written order.
template <typename T>
CommandResult record_tree(const T& value) {
  return desktop::reply_from_text(json::to_json(value));
}

// A default-constructed json value is null, the reply of commands that have nothing to return.
CommandResult null_reply(const Status& s) {
  if (!s) return s.error();
  return nlohmann::json();
}

// Each command reads its own keys, in the order a refusal reports them.
using HistoryBody = CommandResult (*)(Args&, const fs::path& chat_dir);

struct HistoryCommand {
  std::string_view name;
  HistoryBody body;
};

// The one list behind both the lookup and the published names, so an entry added here is callable
// and listed at once. In every body failure() must be checked after the last key is read and
// before the operation runs; that way a refused call leaves the history untouched.
const HistoryCommand kHistoryCommands[] = {
    {"chat_create_session",
     [](Args& args, const fs::path& dir) -> CommandResult {
       std::string account;
       NewChatSession session;
       args.required("account", account);
       args.required("session", session);
       if (auto failed = args.failure()) return *failed;
       auto s = chat_create_session(dir, account, session);
       if (!s) return s.error();
       return record_tree(*s);
     }},
    {"chat_list_sessions",
     [](Args& args, const fs::path& dir) -> CommandResult {
       std::string account;
       args.required("account", account);
       if (auto failed = args.failure()) return *failed;
       auto list = chat_list_sessions(dir, account);
       if (!list) return list.error();
       return record_tree(*list);
     }},
    {"chat_get_session",
     [](Args& args, const fs::path& dir) -> CommandResult {
       std::string account, id;
       args.required("account", account);
       args.required("sessionId", id);
       if (auto failed = args.failure()) return *failed;
       auto s = chat_get_session(dir, account, id);
       if (!s) return s.error();
       // An unknown session is answered with null, so the page can tell it from a failed query.
       if (!*s) return nlohmann::json();
       return record_tree(**s);
     }},
    {"chat_rename_session",
     [](Args& args, const fs::path& dir) -> CommandResult {
       std::string account, id, title;
       args.required("account", account);
       args.required("sessionId", id);
       args.required("title", title);
       if (auto failed = args.failure()) return *failed;
       return null_reply(chat_rename_session(dir, account, id, title));
     }},
    {"chat_delete_session",
     [](Args& args, const fs::path& dir) -> CommandResult {
       std::string account, id;
       args.required("account", account);
       args.required("sessionId", id);
       if (auto failed = args.failure()) return *failed;
       return null_reply(chat_delete_session(dir, account, id));
     }},
    {"chat_set_thread_id",
     [](Args& args, const fs::path& dir) -> CommandResult {
       std::string account, id, thread;
       args.required("account", account);
       args.required("sessionId", id);
       args.required("engineThreadId", thread);
       if (auto failed = args.failure()) return *failed;
       return null_reply(chat_set_thread_id(dir, account, id, thread));
     }},
    {"chat_append_event",
     [](Args& args, const fs::path& dir) -> CommandResult {
       std::string account, id;
       NewChatEvent event;
       args.required("account", account);
       args.required("sessionId", id);
       args.required("event", event);
       if (auto failed = args.failure()) return *failed;
       auto e = chat_append_event(dir, account, id, event);
       if (!e) return e.error();
       return record_tree(*e);
     }},
    {"chat_list_events",
     [](Args& args, const fs::path& dir) -> CommandResult {
       std::string account, id;
       EventPage page;
       args.required("account", account);
       args.required("sessionId", id);
       // Both paging keys may be left out. The fields then stay empty and the whole history is
       // returned.
       args.optional("beforeSeq", page.before_seq);
       args.optional("limit", page.limit);
       if (auto failed = args.failure()) return *failed;
       auto list = chat_list_events(dir, account, id, page);
       if (!list) return list.error();
       return record_tree(*list);
     }},
    {"chat_clear_history",
     [](Args& args, const fs::path& dir) -> CommandResult {
       std::string account;
       args.required("account", account);
       if (auto failed = args.failure()) return *failed;
       return null_reply(chat_clear_history(dir, account));
     }},
    // {"set_aside": name} once after a damaged history was set aside, else null.
    {"chat_take_history_notice",
     [](Args& args, const fs::path& dir) -> CommandResult {
       std::string account;
       args.required("account", account);
       if (auto failed = args.failure()) return *failed;
       auto note = take_set_aside_note(dir, account);
       if (!note) return note.error();
       if (!*note) return nlohmann::json();
       // The double braces make an object with one member; with single braces the same two values
       // would become an array.
       return nlohmann::json{{"set_aside", **note}};
     }},
    {"chat_working_dir",
     [](Args& args, const fs::path& dir) -> CommandResult {
       std::string account, workspace, project;
       args.required("account", account);
       args.required("workspace", workspace);
       args.required("project", project);
       if (auto failed = args.failure()) return *failed;
       auto path = chat_working_dir(dir, account, workspace, project);
       if (!path) return path.error();
       // Parentheses are needed: with braces the string would be wrapped in a one-element array.
       return nlohmann::json(*path);
     }},
};

// The result points into the static table and stays valid for the whole run; nullptr means the
// name is unknown.
const HistoryCommand* find_history_command(std::string_view name) {
  for (const auto& c : kHistoryCommands)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace

// Names come in table order. They are views of string literals, so they outlive the vector.
std::vector<std::string_view> chat_history_command_names() {
  std::vector<std::string_view> out;
  for (const auto& c : kHistoryCommands) out.push_back(c.name);
  return out;
}

// An unknown name is refused before any argument is looked at.
desktop::CommandResult run_chat_history_command(const desktop::CommandCall& call,
                                                const fs::path& chat_dir) {
  const HistoryCommand* command = find_history_command(call.name);
  if (!command) return Error(fmt::format("unknown chat history command {}", call.name));
  Args args(call);
  return command->body(args, chat_dir);
}

// Takes and returns JSON as text around the overload above. The arguments are parsed before the
// name is looked up, so broken JSON for an unknown command is reported as "invalid args for
// command ..." and not as an unknown command.
Result<std::string> run_chat_history_command(std::string_view name, const fs::path& chat_dir,
                                             std::string_view args) {
  auto payload = json::parse_tree(args);
  if (!payload) {
    return Err(
        Error(fmt::format("invalid args for command `{}`: {}", name, payload.error().message())));
  }
  desktop::CommandCall call{.name = std::string(name), .payload = std::move(payload).value()};
  TRY_ASSIGN(desktop::ReplyJson answer, run_chat_history_command(call, chat_dir));
  // Writes compact output and leaves non-ASCII characters as they are. The replace handler puts
  // U+FFFD in place of invalid UTF-8, where the default handler would throw an exception.
  return answer.dump(-1, ' ', false, desktop::ReplyJson::error_handler_t::replace);
}

}  // namespace korvel::chat
