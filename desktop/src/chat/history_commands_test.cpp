/*
 * Runs the chat history commands against a real SQLite history in a temporary folder. Most tests
 * go through the JSON entry, so argument reading, the command and the JSON form of the answer are
 * checked together; tests that need typed records or several threads call the chat_* functions
 * directly. No connection or cache is shared between calls, so what one call stores reaches the
 * next through the files below the chat folder. The multi-process tests fork children that append
 * to, read or lock the same history.db and report back through files, pipes and exit codes.
 */
#include "desktop/src/chat/history_commands.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "testing/support/temp_dir.h"
#include "util/json/writer.h"

namespace korvel::chat {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// gtest builds a new fixture for each test, so every test starts with its own folder and all of
// them can use account "abc" without seeing each other's sessions.
class ChatHistoryCommands : public ::testing::Test {
 protected:
  // The fixture only names this folder and does not create it; ArgumentFaultsTouchNothing relies
  // on that to show that a refused call wrote nothing.
  fs::path chat_dir() const { return tmp_ / "chat"; }

  // Runs a command through the JSON entry and parses the answer.
  json run(std::string_view name, const json& args) {
    // A failed command is recorded and then answered as null, so the test goes on. Null is also
    // the proper answer of commands without a value; the expectation is what tells the two apart.
    auto r = run_chat_history_command(name, chat_dir(), args.dump());
    EXPECT_TRUE(r.ok()) << name << ": " << r.error().message();
    return r.ok() ? json::parse(*r) : json();
  }
  // Takes the arguments as raw text and returns the error message, or "" when the command
  // succeeded against expectation.
  std::string fail(std::string_view name, const std::string& args) {
    auto r = run_chat_history_command(name, chat_dir(), args);
    EXPECT_FALSE(r.ok()) << name << " answered " << (r.ok() ? *r : "");
    return r.ok() ? "" : r.error().message();
  }
  json create(const std::string& title) {
    return run("chat_create_session",
               {{"account", "abc"},
                {"session", {{"title", title}, {"workspace", "ws"}, {"project", "p"}}}});
  }
  // Whole milliseconds must move on before the next change is stamped.
  static void next_millisecond() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }

  testing::TempDir tmp_;
};

TEST_F(ChatHistoryCommands, CreatedSessionIsReadBackAndListed) {
  json s = create("t");
  // 36 characters is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(s["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(s["title"], "t");
  EXPECT_EQ(s["engine_version"], "");
  EXPECT_TRUE(s["engine_thread_id"].is_null());
  // Both fields must come from one clock reading; two readings could fall on different
  // milliseconds and make them differ.
  EXPECT_EQ(s["created_at"], s["updated_at"]);
  fs::path wd = s["working_dir"].get<std::string>();
  EXPECT_TRUE(fs::is_directory(wd));
  // The working folder lies exactly two levels below `workdirs`.
  EXPECT_EQ(wd.parent_path().parent_path().filename(), "workdirs");
  EXPECT_EQ(run("chat_get_session", {{"account", "abc"}, {"sessionId", s["id"]}}), s);
  EXPECT_EQ(run("chat_list_sessions", {{"account", "abc"}}), json::array({s}));
  // The record's own text keeps the declared key order.
  auto stored = chat_get_session(chat_dir(), "abc", s["id"].get<std::string>());
  // This must be an ASSERT, because the next line dereferences both the Result and the optional
  // inside it.
  ASSERT_TRUE(stored.ok() && stored->has_value());
  // The record is written out directly because nlohmann's json sorts its object keys, so the
  // parsed answers above cannot show the declared order.
  const std::string text = korvel::json::to_json(**stored);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind("{\"id\":", 0), 0u) << text;
  EXPECT_NE(text.find("\"engine_thread_id\":null,\"created_at\""), std::string::npos) << text;
}

TEST_F(ChatHistoryCommands, CreateIgnoresGivenWorkingDirAndRefusesBadComponents) {
  // The title is left out as well, which is allowed; workspace and project are not optional in
  // effect, as the empty session below shows.
  json s = run("chat_create_session",
               {{"account", "abc"},
                {"session", {{"workspace", "ws"}, {"project", "p"}, {"working_dir", "/etc"}}}});
  EXPECT_NE(s["working_dir"], "/etc");
  EXPECT_EQ(fail("chat_create_session", R"({"account":"abc","session":{}})"),
            "invalid path component \"\"");
  // Only the first session is listed, so the refused creation left no row behind.
  EXPECT_EQ(run("chat_list_sessions", {{"account", "abc"}}).size(), 1u);
}

TEST_F(ChatHistoryCommands, ListOrdersByLastChangeThenCreation) {
  json older = create("older");
  // Without the pause both sessions could carry the same millisecond, and the time of change would
  // not decide their order.
  next_millisecond();
  json newer = create("newer");
  // Asks for the list afresh on each call, so the same helper shows the order before and after the
  // rename.
  auto ids = [&] {
    std::vector<std::string> out;
    for (auto& s : run("chat_list_sessions", {{"account", "abc"}})) out.push_back(s["id"]);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{newer["id"], older["id"]}));
  next_millisecond();
  run("chat_rename_session",
      {{"account", "abc"}, {"sessionId", older["id"]}, {"title", "renamed"}});
  // Renaming counts as a change: it moves the older session ahead of the newer one.
  EXPECT_EQ(ids(), (std::vector<std::string>{older["id"], newer["id"]}));
  EXPECT_EQ(run("chat_get_session", {{"account", "abc"}, {"sessionId", older["id"]}})["title"],
            "renamed");
}

// An empty id is a value of its own: a new session has null here, and storing "" must not turn
// back into null.
TEST_F(ChatHistoryCommands, ThreadIdIsStoredAsGivenEvenEmpty) {
  json s = create("t");
  run("chat_set_thread_id", {{"account", "abc"}, {"sessionId", s["id"]}, {"engineThreadId", ""}});
  json got = run("chat_get_session", {{"account", "abc"}, {"sessionId", s["id"]}});
  EXPECT_EQ(got["engine_thread_id"], "");
}

TEST_F(ChatHistoryCommands, UnknownSessionAnswers) {
  // A well-formed id that no session has. Reading one session answers null, deleting succeeds and
  // listing events gives an empty array, while the commands that must change or extend a session
  // fail and name the id.
  const std::string id = "00000000-0000-4000-8000-000000000000";
  EXPECT_TRUE(run("chat_get_session", {{"account", "abc"}, {"sessionId", id}}).is_null());
  EXPECT_TRUE(run("chat_delete_session", {{"account", "abc"}, {"sessionId", id}}).is_null());
  EXPECT_EQ(fail("chat_rename_session",
                 json{{"account", "abc"}, {"sessionId", id}, {"title", "x"}}.dump()),
            "no chat session " + id);
  EXPECT_EQ(fail("chat_set_thread_id",
                 json{{"account", "abc"}, {"sessionId", id}, {"engineThreadId", "x"}}.dump()),
            "no chat session " + id);
  EXPECT_EQ(fail("chat_append_event",
                 json{{"account", "abc"}, {"sessionId", id}, {"event", {{"role", "user"}}}}.dump()),
            "no chat session " + id);
  EXPECT_EQ(run("chat_list_events", {{"account", "abc"}, {"sessionId", id}}), json::array());
}

TEST_F(ChatHistoryCommands, EventsGetConsecutiveSeqAndTouchTheSession) {
  json s = create("t");
  next_millisecond();
  json first = run("chat_append_event",
                   {{"account", "abc"}, {"sessionId", s["id"]}, {"event", {{"role", "user"}}}});
  EXPECT_EQ(first["seq"], 1);
  EXPECT_EQ(first["content"], "");
  EXPECT_TRUE(first["tool_calls"].is_null());
  EXPECT_TRUE(first["approval_decision"].is_null());
  // `tool_calls` is passed as a string that holds JSON text, not as an array, and the unknown key
  // `other` is ignored rather than refused.
  json second = run("chat_append_event", {{"account", "abc"},
                                          {"sessionId", s["id"]},
                                          {"event",
                                           {{"role", "assistant"},
                                            {"content", "hi"},
                                            {"tool_calls", "[1]"},
                                            {"approval_decision", "accept"},
                                            {"other", 5}}}});
  EXPECT_EQ(second["seq"], 2);
  EXPECT_EQ(run("chat_list_events", {{"account", "abc"}, {"sessionId", s["id"]}}),
            json::array({first, second}));
  json touched = run("chat_get_session", {{"account", "abc"}, {"sessionId", s["id"]}});
  // An append stamps the event and its session with the same time, which is what lifts an active
  // chat in the session list.
  EXPECT_EQ(touched["updated_at"], second["created_at"]);
  EXPECT_GT(touched["updated_at"].get<std::int64_t>(), s["created_at"].get<std::int64_t>());
}

TEST_F(ChatHistoryCommands, DeletingSessionDropsItsEvents) {
  json s = create("t");
  run("chat_append_event",
      {{"account", "abc"}, {"sessionId", s["id"]}, {"event", {{"role", "user"}}}});
  run("chat_delete_session", {{"account", "abc"}, {"sessionId", s["id"]}});
  EXPECT_EQ(run("chat_list_events", {{"account", "abc"}, {"sessionId", s["id"]}}), json::array());
  // The working folder stays.
  EXPECT_TRUE(fs::is_directory(s["working_dir"].get<std::string>()));
}

// The page stores a reply while other writes of the same chat run beside it
// (the agent's thread id, the user's next message): each write waits its turn
// and none is lost, and no two events share a seq.
TEST_F(ChatHistoryCommands, ConcurrentWritesAreAllStoredAndNeverShareSeq) {
  json s = create("t");
  const std::string id = s["id"];
  constexpr int kAppenders = 3, kAppends = 5;
  std::vector<std::thread> threads;
  // One slot per thread: the appenders use 0 to 2 and the thread id writer uses 3. No two threads
  // touch the same vector, so no lock is needed.
  std::vector<std::string> failures[kAppenders + 1];
  for (int i = 0; i < kAppenders; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kAppends; ++j) {
        auto r = chat_append_event(
            chat_dir(), "abc", id,
            NewChatEvent{.role = "user", .content = "", .tool_calls = {}, .approval_decision = {}});
        if (!r.ok()) failures[i].push_back(r.error().message());
      }
    });
  }
  threads.emplace_back([&] {
    for (int j = 0; j < kAppends; ++j) {
      Status r = chat_set_thread_id(chat_dir(), "abc", id, "th-" + std::to_string(j));
      if (!r.ok()) failures[kAppenders].push_back(r.error().message());
    }
  });
  // All threads must be joined before the failures are read and the events are counted.
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();
  auto events = chat_list_events(chat_dir(), "abc", id);
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(static_cast<int>(events->size()), kAppenders * kAppends);
  // Position i must hold seq i + 1, so 3 * 5 appends give exactly 1 to 15; a gap or a repeated
  // number breaks the match.
  for (std::size_t i = 0; i < events->size(); ++i)
    EXPECT_EQ((*events)[i].seq, static_cast<std::int64_t>(i + 1));
}

// Two desktops (or a desktop and a `sqlite3` reader) on one history: each
// appends from several threads at once, as the page's commands run, while a
// third process reads. Every seq an append acknowledged is stored once, and
// the engine's own check finds the file sound.
TEST_F(ChatHistoryCommands, AppendsFromTwoProcessesBesideAReaderAreAllKept) {
  // The session is made before the forks so that all processes share its id. The command has
  // closed its connection by then, which matters because an SQLite connection must not be carried
  // across fork.
  const std::string id = create("t")["id"];
  // 2 processes * 4 threads * 40 appends make 320 events.
  constexpr int kWriters = 2, kThreads = 4, kAppends = 40;
  // An empty flag file that tells the reader process to stop.
  const fs::path done = tmp_ / "done";
  auto acks_of = [&](int w) { return tmp_ / ("acks-" + std::to_string(w)); };
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Created after the fork, so it guards only this process's own file; the other writer has a
      // separate one.
      std::mutex mutex;
      std::ofstream acks(acks_of(w));
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
          for (int j = 0; j < kAppends; ++j) {
            auto r = chat_append_event(chat_dir(), "abc", id,
                                       NewChatEvent{.role = "user",
                                                    .content = "from " + std::to_string(w),
                                                    .tool_calls = {},
                                                    .approval_decision = {}});
            // Taken after the append has returned, so the appends still overlap and only the
            // writing of result lines is serialized.
            std::lock_guard lock(mutex);
            if (r.ok())
              acks << "seq " << r->seq << "\n";
            else
              acks << "error " << r.error().message() << "\n";
          }
        });
      }
      for (auto& t : threads) t.join();
      // _exit runs no destructors and flushes no streams, so the lines still buffered would be
      // lost without this close.
      acks.close();
      // Leaves the child at once; returning would let it carry on with the parent's test run and
      // tear down the shared fixture.
      _exit(0);
    }
    writers.push_back(pid);
  }
  pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    // Both kinds of reader: the desktop's own command and a bare engine
    // connection, as the `sqlite3` program opens one.
    const fs::path db_path = chat_dir() / chat_account_folder_name("abc") / "history.db";
    // The deadline ends the reader even if the parent stops at a failed ASSERT and never writes
    // the flag file.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         !fs::exists(done) && std::chrono::steady_clock::now() < end;) {
      (void)chat_list_events(chat_dir(), "abc", id);
      // sqlite3_open_v2 can hand back a handle even when it fails, so the close below stands
      // outside the check; closing a null handle does nothing.
      sqlite3* db = nullptr;
      if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_exec(db, "SELECT count(*) FROM events", nullptr, nullptr, nullptr);
      }
      sqlite3_close(db);
    }
    _exit(0);
  }
  // The writers are awaited before the flag file is written, so the reader keeps running beside
  // them until the last append.
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  testing::write_file(done, "");
  ASSERT_EQ(waitpid(reader, nullptr, 0), reader);

  std::map<std::int64_t, int> acked;  // seq -> how many appends were given it
  std::map<std::string, int> errors;
  for (int w = 0; w < kWriters; ++w) {
    std::istringstream lines(testing::read_file(acks_of(w)));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("seq "))
        ++acked[std::stoll(line.substr(4))];
      else
        ++errors[line];
    }
  }
  EXPECT_TRUE(errors.empty()) << errors.begin()->first << " (" << errors.size() << " kinds)";

  sqlite3* db = nullptr;
  const fs::path db_path = chat_dir() / chat_account_folder_name("abc") / "history.db";
  ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // Collects the first column of each row as text. If the statement cannot be prepared, `st` stays
  // null, the loop is skipped and finalizing null does nothing.
  auto rows = [&](const char* sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW)
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return out;
  };
  // The check returns the single row "ok" when it finds no damage, and otherwise rows describing
  // the problems.
  EXPECT_EQ(rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // No filter on the session is needed, since this account holds just one.
  std::map<std::int64_t, int> stored;
  for (const std::string& seq : rows("SELECT seq FROM events")) ++stored[std::stoll(seq)];
  sqlite3_close(db);
  int lost = 0, shared = 0;
  // `lost` counts acknowledged numbers that have no row; `shared` counts numbers given to more
  // than one append.
  for (const auto& [seq, count] : acked) {
    lost += stored.count(seq) == 0;
    shared += count > 1;
  }
  EXPECT_EQ(lost, 0) << acked.size() << " acknowledged, " << stored.size() << " stored";
  EXPECT_EQ(shared, 0);
  // The keys are distinct numbers, so reaching 320 means that each append was acknowledged with
  // its own.
  EXPECT_EQ(acked.size(), static_cast<std::size_t>(kWriters * kThreads * kAppends));
  // Counts rows rather than distinct numbers, so a row stored twice or never acknowledged would
  // push the sum above 320.
  int kept = 0;
  for (const auto& [seq, count] : stored) kept += count;
  EXPECT_EQ(kept, kWriters * kThreads * kAppends);
}

// Another process (a second desktop, or `sqlite3` in a terminal) holds the
// write lock for longer than a short busy wait lasts, then lets go: the
// append waits for it, as the user waits for the message to be kept, and is
// stored once the lock is free.
TEST_F(ChatHistoryCommands, AnAppendWaitsForAWriterInAnotherProcessToLetGo) {
  const std::string id = create("t")["id"];
  // `held` carries the child's report that it has the lock, and `release` carries the parent's
  // word to let go.
  int held[2], release[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(release), 0);
  const fs::path db_path = chat_dir() / chat_account_folder_name("abc") / "history.db";
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    sqlite3* db = nullptr;
    // BEGIN IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first
    // write.
    int ok = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
             sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    char byte = ok ? '1' : '0';
    (void)!write(held[1], &byte, 1);
    (void)!read(release[0], &byte, 1);
    // Nothing was written; the commit only ends the transaction and frees the lock.
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    _exit(0);
  }
  char byte = 0;
  // Blocks until the child has reported, so the append cannot start before the lock is taken.
  ASSERT_EQ(read(held[0], &byte, 1), 1);
  ASSERT_EQ(byte, '1') << "the holder could not take the write lock";
  // Filled in by the append thread and read only after its join; the optional stays empty until
  // there is a result.
  std::optional<Result<ChatEvent>> appended;
  std::thread append([&] {
    appended = chat_append_event(
        chat_dir(), "abc", id,
        NewChatEvent{.role = "user", .content = "kept", .tool_calls = {}, .approval_decision = {}});
  });
  // Longer than the engine's usual short waits: the append is still waiting,
  // not failed, when the holder lets go.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  (void)!write(release[1], "x", 1);
  append.join();
  ASSERT_EQ(waitpid(holder, nullptr, 0), holder);
  for (int fd : {held[0], held[1], release[0], release[1]}) close(fd);
  ASSERT_TRUE(appended && appended->ok()) << (appended ? appended->error().message() : "");
  auto events = chat_list_events(chat_dir(), "abc", id);
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].content, "kept");
}

// A long chat is read from its end, one page at a time, each page in
// ascending order; without a page every event comes back.
TEST_F(ChatHistoryCommands, EventsAreListedAPageAtATimeFromTheNewest) {
  const std::string id = create("t")["id"];
  for (int i = 1; i <= 7; ++i)
    run("chat_append_event", {{"account", "abc"},
                              {"sessionId", id},
                              {"event", {{"role", "user"}, {"content", std::to_string(i)}}}});
  struct Case {
    json page;
    std::vector<int> seqs;
  };
  // With seqs 1 to 7, `beforeSeq` 5 and `limit` 3 leave 1 to 4, keep the newest three and return
  // them ascending as 2, 3, 4. The bound itself is excluded, so `beforeSeq` 1 gives an empty page,
  // and null means the same as leaving the key out.
  const Case cases[] = {
      {json::object(), {1, 2, 3, 4, 5, 6, 7}},
      {{{"limit", 3}}, {5, 6, 7}},
      {{{"beforeSeq", 5}, {"limit", 3}}, {2, 3, 4}},
      {{{"beforeSeq", 2}, {"limit", 3}}, {1}},
      {{{"beforeSeq", 1}, {"limit", 3}}, {}},
      {{{"beforeSeq", 4}}, {1, 2, 3}},
      {{{"beforeSeq", nullptr}, {"limit", nullptr}}, {1, 2, 3, 4, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page.dump());
    json args = c.page;
    args["account"] = "abc";
    args["sessionId"] = id;
    std::vector<int> seqs;
    for (const json& e : run("chat_list_events", args)) {
      seqs.push_back(e["seq"].get<int>());
      // The events were appended one after another with their own number as text, so content and
      // seq must agree.
      EXPECT_EQ(e["content"], std::to_string(seqs.back()));
    }
    EXPECT_EQ(seqs, c.seqs);
  }
  // A limit of the wrong type is refused, not treated as absent.
  EXPECT_NE(
      fail("chat_list_events", R"({"account":"abc","sessionId":")" + id + R"(","limit":"all"})")
          .find("invalid args `limit`"),
      std::string::npos);
}

TEST_F(ChatHistoryCommands, ArgumentFaultsTouchNothing) {
  // Read as the page's calls are: the refused key is named first.
  struct Case {
    std::string command, args, key, fragment;
  };
  // Session "x" does not exist, yet the errors are about the arguments: they are read in full
  // before any lookup. An explicit null for `content` or `title` is refused, although both may be
  // left out.
  const Case cases[] = {
      {"chat_list_sessions", "{}", "account", "missing required key account"},
      {"chat_get_session", R"({"account":"abc"})", "sessionId", "missing required key sessionId"},
      {"chat_get_session", R"({"account":"abc","sessionId":5})", "sessionId", "invalid type"},
      {"chat_append_event", R"({"account":"abc","sessionId":"x","event":{"content":"c"}})", "event",
       "missing field `role`"},
      {"chat_append_event",
       R"({"account":"abc","sessionId":"x","event":{"role":"u","content":null}})", "event",
       "invalid type"},
      {"chat_create_session", R"({"account":"abc","session":{"title":null}})", "session",
       "invalid type"},
      {"chat_working_dir", R"({"account":"abc","workspace":"ws"})", "project",
       "missing required key project"},
      {"chat_rename_session", R"({"account":"abc","sessionId":"x","title":[]})", "title",
       "invalid type"},
  };
  for (const auto& c : cases) {
    std::string msg = fail(c.command, c.args);
    // The message must begin with the key and the command, as in "invalid args `title` for command
    // `chat_rename_session`: "; the reason after it is matched only in part.
    EXPECT_EQ(msg.rfind("invalid args `" + c.key + "` for command `" + c.command + "`: ", 0), 0u)
        << msg;
    EXPECT_NE(msg.find(c.fragment), std::string::npos) << msg;
  }
  // Not even the chat folder was created, so the refusals came before any work on disk.
  EXPECT_FALSE(fs::exists(chat_dir()));
}

TEST_F(ChatHistoryCommands, ClearAndWorkingDir) {
  json dir = run("chat_working_dir", {{"account", "abc"}, {"workspace", "ws"}, {"project", "p"}});
  // Asking again for the same workspace and project gives the same folder, not a new one.
  EXPECT_EQ(run("chat_working_dir", {{"account", "abc"}, {"workspace", "ws"}, {"project", "p"}}),
            dir);
  EXPECT_TRUE(fs::is_directory(dir.get<std::string>()));
  create("t");
  EXPECT_TRUE(run("chat_clear_history", {{"account", "abc"}}).is_null());
  // Clearing removes the working folders too, unlike deleting a single session, which leaves its
  // folder in place.
  EXPECT_FALSE(fs::exists(dir.get<std::string>()));
  // Clearing an account that has nothing left succeeds as well.
  EXPECT_TRUE(run("chat_clear_history", {{"account", "abc"}}).is_null());
  EXPECT_EQ(run("chat_list_sessions", {{"account", "abc"}}), json::array());
  // An account name made only of spaces is refused like a missing one would be by the command
  // itself, not by the argument reader.
  EXPECT_EQ(fail("chat_clear_history", R"({"account":"  "})"), kNeedsAccount);
}

}  // namespace
}  // namespace korvel::chat
