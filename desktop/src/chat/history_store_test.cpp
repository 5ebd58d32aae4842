/*
 * Exercises the history store against real SQLite files, with a fresh temporary directory for the
 * tests that touch the disk. The tests go through the public functions, then look at the result
 * from outside: file modes through stat, database state through the raw handle, and folder
 * contents through the file system. Where a test opens the same history twice, a scope or a
 * temporary closes the first connection before the next step, because an open connection keeps its
 * log files and locks.
 */
#include "desktop/src/chat/history_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "testing/support/temp_dir.h"

namespace korvel::chat {
namespace {

namespace fs = std::filesystem;

// Compares the readable part by prefix and the rest by length: 17 is the hyphen plus 16 hex
// digits. An account of 60 letters keeps 48 of them, so its name is 65 long.
TEST(ChatAccountFolder, NameIsSanitisedAccountAndHash) {
  struct Case {
    std::string account;
    std::string expected;
  };
  const Case cases[] = {
      {"abc", "abc"},
      // Dropped characters leave only the hash behind the hyphen.
      {"\xc3\xa9\xc3\xa8", ""},
      {std::string(60, 'x'), std::string(48, 'x')},
      {"Us.er@Ex-am_ple", "UserEx-am_ple"},
  };
  for (const auto& c : cases) {
    std::string name = chat_account_folder_name(c.account);
    ASSERT_EQ(name.size(), c.expected.size() + 17) << c.account;
    EXPECT_EQ(name.substr(0, c.expected.size() + 1), c.expected + "-") << c.account;
  }
  // Pins the hash itself. If it changed, an existing account would be looked for in another folder
  // and its history would seem empty.
  EXPECT_EQ(chat_account_folder_name("abc"), "abc-e71fa2190541574b");
  // The hash is over the untrimmed, unsanitised text.
  EXPECT_NE(chat_account_folder_name("a.b"), chat_account_folder_name("ab"));
  EXPECT_NE(chat_account_folder_name(" ab"), chat_account_folder_name("ab"));
}

// The last account has no ASCII blank in it and must still count as blank. The check comes before
// the folders are made, so not even the parent `chat` folder may appear.
TEST(ChatAccountFolder, BlankAccountIsRefusedBeforeAnythingIsCreated) {
  testing::TempDir tmp;
  for (std::string account : {"", "   ", "\t\n", "\xe2\x80\x83"}) {
    auto db = open_chat_history(tmp / "chat", account);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().message(), kNeedsAccount);
    EXPECT_FALSE(resolve_chat_working_dir(tmp / "chat", account, "ws", "p").ok());
  }
  EXPECT_FALSE(fs::exists(tmp / "chat"));
}

// Reads through the plain SQLite interface, so the check does not rest on the HistoryStatement
// code under test.
std::int64_t read_user_version(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr);
  sqlite3_step(stmt);
  std::int64_t v = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return v;
}

std::int64_t count_rows(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_step(stmt);
  std::int64_t v = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return v;
}

TEST(OpenChatHistory, FirstOpenCreatesPrivateDatabaseAtVersionOne) {
  testing::TempDir tmp;
  auto db = open_chat_history(tmp / "chat", "abc");
  ASSERT_TRUE(db.ok()) << db.error().message();
  // Spelled out, not computed, so that the test also fails if the folder naming drifts.
  fs::path file = tmp / "chat" / "abc-e71fa2190541574b" / "history.db";
  ASSERT_TRUE(fs::exists(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // These two exist only while a connection is open, so `db` must stay alive here. They take the
  // main file's mode when created, which is why the store narrows that mode before it switches to
  // WAL.
  for (const char* companion : {"history.db-wal", "history.db-shm"}) {
    ASSERT_EQ(::stat((file.parent_path() / companion).c_str(), &st), 0) << companion;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << companion;
  }
  EXPECT_EQ(read_user_version(db->handle()), 1);
  EXPECT_EQ(count_rows(db->handle(),
                       "SELECT count(*) FROM sqlite_master WHERE name IN ('sessions', 'events', "
                       "'idx_events_session_seq')"),
            3);
  // Foreign key enforcement is a setting of the connection, not of the file, so it has to be read
  // on the handle the store returned.
  EXPECT_EQ(count_rows(db->handle(), "PRAGMA foreign_keys"), 1);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db->handle(), "PRAGMA journal_mode", -1, &stmt, nullptr);
  sqlite3_step(stmt);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  sqlite3_finalize(stmt);
}

// A folder made before (by a working-folder request, or under another umask)
// is narrowed to the user alone on the next open.
TEST(OpenChatHistory, AnOpenAccountFolderIsNarrowedToTheUser) {
  testing::TempDir tmp;
  fs::path dir = tmp / "chat" / chat_account_folder_name("abc");
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);
  ASSERT_TRUE(open_chat_history(tmp / "chat", "abc").ok());
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
  // Loosened again to show that asking for a working folder narrows the account folder too,
  // without opening the database.
  fs::permissions(dir, fs::perms::all);
  ASSERT_TRUE(resolve_chat_working_dir(tmp / "chat", "abc", "ws", "p").ok());
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
}

TEST(OpenChatHistory, LaterVersionIsLeftAlone) {
  testing::TempDir tmp;
  {
    auto db = open_chat_history(tmp / "chat", "abc");
    ASSERT_TRUE(db.ok());
    // The schema statements say IF NOT EXISTS, so running them again would leave no trace on a
    // complete database. With the index gone, a second run would bring it back and be seen.
    ASSERT_TRUE(db->exec("DROP INDEX idx_events_session_seq").ok());
    ASSERT_TRUE(db->exec("PRAGMA user_version = 2").ok());
  }
  auto db = open_chat_history(tmp / "chat", "abc");
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(read_user_version(db->handle()), 2);
  // Not re-run: the dropped index stays dropped.
  EXPECT_EQ(count_rows(db->handle(),
                       "SELECT count(*) FROM sqlite_master WHERE name = 'idx_events_session_seq'"),
            0);
}

// A history.db the engine cannot read as a database (written over, or its
// header damaged) is set aside under another name, a new one is
// made, and the set-aside name is told once; what the old file held is kept.
TEST(OpenChatHistory, ADamagedDatabaseIsSetAsideAndANewOneMade) {
  testing::TempDir tmp;
  fs::path dir = tmp / "chat" / chat_account_folder_name("abc");
  {
    // A history with a session, then its header damaged.
    auto db = open_chat_history(tmp / "chat", "abc");
    ASSERT_TRUE(db.ok()) << db.error().full();
    // The connection closes at the end of this block. As the last one it moves the log into
    // history.db and removes the log files, so the cases below overwrite a complete file that
    // stands alone.
    ASSERT_EQ(sqlite3_exec(db->handle(),
                           "INSERT INTO sessions (id, title, workspace, project, working_dir, "
                           "engine_version, created_at, updated_at) "
                           "VALUES ('s', '', 'w', 'p', '/x', '', 1, 1)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db->handle());
  }
  // Both contents are 4096 bytes long. The second has the 15 letters of SQLite's header text, but
  // 0xff where the header needs a zero byte, so the engine still refuses it.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"written over", std::string(4096, 'x')},
      {"header damaged", "SQLite format 3" + std::string(4081, '\xff')},
  };
  for (const Case& c : cases) {
    // On the second pass this is the new database that the first pass made, not the one with the
    // session.
    const std::string before = testing::read_file(dir / "history.db");
    testing::write_file(dir / "history.db", c.bytes);
    auto db = open_chat_history(tmp / "chat", "abc");
    ASSERT_TRUE(db.ok()) << c.name << ": " << db.error().full();
    auto note = take_set_aside_note(tmp / "chat", "abc");
    ASSERT_TRUE(note.ok() && note->has_value()) << c.name;
    EXPECT_TRUE((*note)->starts_with("history.db.damaged-")) << **note;
    // The old file is renamed, not rewritten, so its bytes must match exactly.
    EXPECT_EQ(testing::read_file(dir / **note), c.bytes) << c.name;
    // Told once.
    auto again = take_set_aside_note(tmp / "chat", "abc");
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->has_value()) << c.name;
    EXPECT_NE(testing::read_file(dir / "history.db"), before) << c.name;
    fs::remove(dir / **note);
  }
}

TEST(OpenChatHistory, DatabaseFaultCarriesPrefix) {
  testing::TempDir tmp;
  fs::path dir = tmp / "chat" / chat_account_folder_name("abc");
  fs::create_directories(dir);
  // A database file the engine cannot open (as a read-only one for a user
  // other than root) is the engine's fault, never a file of our own, and
  // nothing is set aside for it.
  fs::create_directories(dir / "history.db");
  // A directory in the file's place makes the open itself fail. That error text is neither "not a
  // database" nor the corruption one, so is_damaged() is false and the error comes back with the
  // prefix.
  auto unopenable = open_chat_history(tmp / "chat", "abc");
  ASSERT_FALSE(unopenable.ok());
  EXPECT_EQ(unopenable.error().message().rfind("chat history: ", 0), 0u)
      << unopenable.error().message();
  EXPECT_TRUE(fs::is_directory(dir / "history.db"));
  auto note = take_set_aside_note(tmp / "chat", "abc");
  ASSERT_TRUE(note.ok());
  EXPECT_FALSE(note->has_value());
}

// An empty `error` marks a valid pair. Dots are refused altogether, so ".." cannot lead out of the
// account folder.
TEST(ChatWorkingDir, ComponentsAreChecked) {
  testing::TempDir tmp;
  struct Case {
    std::string workspace, project, error;
  };
  const Case cases[] = {
      {"ws", "p", ""},
      {"my.ws", "p", "invalid path component \"my.ws\""},
      {"ws", "", "invalid path component \"\""},
      {"ws", "../x", "invalid path component \"../x\""},
      {"a/b", "p", "invalid path component \"a/b\""},
  };
  for (const auto& c : cases) {
    auto dir = resolve_chat_working_dir(tmp / "chat", "abc", c.workspace, c.project);
    if (c.error.empty()) {
      ASSERT_TRUE(dir.ok()) << dir.error().message();
      EXPECT_TRUE(fs::is_directory(*dir));
      EXPECT_EQ(*dir, tmp / "chat" / chat_account_folder_name("abc") / "workdirs" / c.workspace /
                          c.project);
    } else {
      ASSERT_FALSE(dir.ok()) << c.workspace << "/" << c.project;
      EXPECT_EQ(dir.error().message(), c.error);
    }
  }
  // The first case has already made `workdirs`, so the check looks for the refused name itself:
  // nothing is created for a pair until both names pass.
  EXPECT_FALSE(fs::exists(tmp / "chat" / chat_account_folder_name("abc") / "workdirs" / "my.ws"));
}

TEST(RemoveChatHistory, RemovesOnlyThatAccountAndMissingIsFine) {
  testing::TempDir tmp;
  // The returned connection is a temporary and closes at the end of the statement, before the
  // folder is removed.
  ASSERT_TRUE(open_chat_history(tmp / "chat", "abc").ok());
  ASSERT_TRUE(open_chat_history(tmp / "chat", "other").ok());
  ASSERT_TRUE(remove_chat_history_dir(tmp / "chat", "abc").ok());
  EXPECT_FALSE(fs::exists(tmp / "chat" / chat_account_folder_name("abc")));
  EXPECT_TRUE(fs::exists(tmp / "chat" / chat_account_folder_name("other") / "history.db"));
  EXPECT_TRUE(remove_chat_history_dir(tmp / "chat", "abc").ok());
  // A blank account is an error here, not a missing folder, because no folder name is derived from
  // it.
  EXPECT_FALSE(remove_chat_history_dir(tmp / "chat", " ").ok());
}

}  // namespace
}  // namespace korvel::chat
