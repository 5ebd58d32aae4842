/*
 * Wraps an SQLite connection and its prepared statements in move-only owners, so handles are
 * released when the owner goes, early error returns included. Control runs from open to prepare,
 * then bind, step and the column readers, which look at the row the last step left; exec does the
 * preparing and stepping in one call. HistoryDb owns the sqlite3 handle, while a statement only
 * borrows it for error text. That text belongs to the connection's latest failure, so it has to be
 * read before another call replaces it.
 */
#include "desktop/src/chat/history_db.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <thread>
#include <utility>

namespace korvel::chat {

namespace {

// sqlite3_open_v2 leaves a null handle when it cannot allocate the connection, so there is nothing
// to ask for a message.
Error db_error(sqlite3* db) { return Error(db ? sqlite3_errmsg(db) : "out of memory"); }

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

HistoryDb::HistoryDb(HistoryDb&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

HistoryDb& HistoryDb::operator=(HistoryDb&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

HistoryDb::~HistoryDb() {
  // sqlite3_close_v2 puts off freeing a connection that still has unfinalized statements, so a
  // HistoryStatement may be destroyed after its HistoryDb.
  if (db_) sqlite3_close_v2(db_);
}

Result<HistoryDb> HistoryDb::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const std::string name = path.string();
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  HistoryDb owner(db);  // a failed open still hands out a handle to close
  // The error is built before `owner` goes out of scope and closes the handle the message comes
  // from.
  if (rc != SQLITE_OK) return Err(db_error(db));
  return owner;
}

Result<HistoryStatement> HistoryDb::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return Err(db_error(db_));
  // Empty or comment-only text prepares without an error but yields no statement.
  if (!stmt) return Err(Error("no statement in SQL text"));
  return HistoryStatement(db_, stmt);
}

Status HistoryDb::exec(std::string_view sql) {
  TRY_ASSIGN(HistoryStatement stmt, prepare(sql));
  while (true) {
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) return {};
  }
}

Status HistoryDb::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return Err(db_error(db_));
  return {};
}

Status HistoryDb::begin_immediate(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (int attempt = 0;; ++attempt) {
    int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return {};
    const auto now = std::chrono::steady_clock::now();
    // The low byte is the primary code, so extended busy answers count too: 261 (busy, recovering)
    // & 0xff is 5, SQLITE_BUSY. The deadline is checked after an attempt, so even a zero wait
    // tries once.
    if ((rc & 0xff) != SQLITE_BUSY || now >= deadline) return Err(db_error(db_));
    // Short and growing, so that waiters that gave up together do not all
    // come back at the same moment.
    auto pause = std::chrono::milliseconds(std::min(5 + 5 * attempt, 100));
    // The pause grows 5, 10, 15 ms up to 100 from attempt 19 on, cut to the time left: with 12 ms
    // left, a 40 ms pause sleeps 12 and one more attempt follows.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
  }
}

std::int64_t HistoryDb::changes() const { return sqlite3_changes64(db_); }

// `db_` is copied without clearing the source, since only `stmt_` is owned.
HistoryStatement::HistoryStatement(HistoryStatement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

HistoryStatement& HistoryStatement::operator=(HistoryStatement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

HistoryStatement::~HistoryStatement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Error HistoryStatement::engine_error() const { return db_error(db_); }

// SQLITE_TRANSIENT makes the engine take its own copy, so `text` need not outlive the call.
Status HistoryStatement::bind(int index, std::string_view text) {
  int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return Err(engine_error());
  return {};
}

Status HistoryStatement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return Err(engine_error());
  return {};
}

Status HistoryStatement::bind(int index, const std::optional<std::string>& text) {
  if (text) return bind(index, std::string_view(*text));
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return Err(engine_error());
  return {};
}

Result<bool> HistoryStatement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err(engine_error());
}

Result<std::string> HistoryStatement::text(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  // Checked first because sqlite3_column_text would quietly convert a number. An integer in column
  // 2 named seq gives "Invalid column type Integer at index: 2, name: seq".
  if (type != SQLITE_TEXT) {
    return Err(
        Error(fmt::format("Invalid column type {} at index: {}, name: {}", storage_class_name(type),
                          column, sqlite3_column_name(stmt_, column))));
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The byte count is asked for after the text, so it measures the UTF-8 form, and embedded zero
  // bytes are kept.
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

Result<std::optional<std::string>> HistoryStatement::optional_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>();
  TRY_ASSIGN(std::string s, text(column));
  return std::optional<std::string>(std::move(s));
}

Result<std::int64_t> HistoryStatement::integer(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_INTEGER) {
    return Err(
        Error(fmt::format("Invalid column type {} at index: {}, name: {}", storage_class_name(type),
                          column, sqlite3_column_name(stmt_, column))));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

}  // namespace korvel::chat
