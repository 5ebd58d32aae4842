// A thin owner of one SQLite connection and its prepared statements.
//
// The chat history opens a connection per command and closes it before the
// reply, so this keeps nothing beyond what one command needs: open, run a
// statement with bound parameters, step through rows. Every failure is the
// engine's own error text, which callers put after their own prefix.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace korvel::chat {

class HistoryStatement;

class HistoryDb {
 public:
  HistoryDb() = default;
  HistoryDb(HistoryDb&& other) noexcept;
  HistoryDb& operator=(HistoryDb&& other) noexcept;
  HistoryDb(const HistoryDb&) = delete;
  HistoryDb& operator=(const HistoryDb&) = delete;
  ~HistoryDb();

  // Read-write, created when missing, URI names on, no per-connection mutex (a
  // connection stays on one thread for its short life).
  static Result<HistoryDb> open(const std::filesystem::path& path);

  // Prepares one statement; the text must hold exactly one.
  Result<HistoryStatement> prepare(std::string_view sql);
  // Prepares and steps `sql` to its end, ignoring rows (pragmas, DDL, BEGIN).
  Status exec(std::string_view sql);
  Status set_busy_timeout(int milliseconds);
  // "BEGIN IMMEDIATE", asked again while the engine answers busy until
  // `wait` has passed. The engine's own busy wait covers most of it; this
  // covers the busy answers it gives without waiting (another connection
  // recovering or resetting the log) and a wait that ended just before the
  // writer ahead let go.
  Status begin_immediate(std::chrono::milliseconds wait);
  // Rows the last INSERT, UPDATE or DELETE changed.
  std::int64_t changes() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit HistoryDb(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class HistoryStatement {
 public:
  HistoryStatement(HistoryStatement&& other) noexcept;
  HistoryStatement& operator=(HistoryStatement&& other) noexcept;
  HistoryStatement(const HistoryStatement&) = delete;
  HistoryStatement& operator=(const HistoryStatement&) = delete;
  ~HistoryStatement();

  // Parameters are 1-based, as ?1, ?2 in the text.
  Status bind(int index, std::string_view text);
  Status bind(int index, std::int64_t value);
  Status bind(int index, const std::optional<std::string>& text);  // none binds NULL

  // True when a row is ready, false at the end.
  Result<bool> step();
  // Columns of the current row, 0-based. A column of another storage class
  // fails with the engine-style type error.
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<std::int64_t> integer(int column) const;

 private:
  friend class HistoryDb;
  HistoryStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error engine_error() const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace korvel::chat
