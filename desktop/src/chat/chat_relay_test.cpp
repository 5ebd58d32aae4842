/*
 * Plays a scripted daemon on a real local socket and checks what the chat commands and the relay
 * do with its replies. A test gives FakeDaemon one script per expected connection, runs commands
 * through the fixture, and then looks at the recorded events, the registered relays and the
 * request lines the daemon received. Relay commands return before their frames arrive, so tests
 * wait for an event count before they assert. Held scripts pause a connection on an async::Event,
 * which lets a test place a replacement, a close or a refused command in the middle of a turn.
 */
#include "desktop/src/chat/chat_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "desktop/src/chat/chat_commands.h"
#include "desktop/src/chat/relay_test_support.h"
#include "ipc/endpoint.h"
#include "ipc/ipc_test_util.h"
#include "testing/support/temp_dir.h"
#include "util/async/async.h"
#include "util/async/test_helpers.h"

namespace korvel::chat {
namespace {

using namespace std::chrono_literals;
namespace request = ipc::request;

// Two different sessions let the parallel test tell its relays apart by searching the payload
// text. The ids must parse as UUIDs, because uuid() takes the value without checking.
const std::string kS = "5f1e6c3a-8d7b-4e2a-9c41-0b3d2e6f7a81";
const std::string kS2 = "6a2b7c3d-8e9f-4a0b-9c1d-2e3f4a5b6c7d";
const std::string kM = "0a4c7e21-93b5-4f68-8d10-6e2b9c3f5a47";

util::Uuid uuid(const std::string& t) { return util::Uuid::parse(t).value(); }

std::string started(const std::string& s = kS) {
  return R"({"result":"chat_started","data":{"chat_session_id":")" + s +
         R"(","local_thread_id":"th","started_at":"2026-01-02T03:04:05Z"}})";
}
// The sequence number marks a frame so that a test can search for it later: event(99) carries
// "bridge_seq":99, which no other script in its test contains.
std::string event(int seq, const std::string& s = kS) {
  return R"({"result":"chat_event","data":{"chat_session_id":")" + s + R"(","bridge_seq":)" +
         std::to_string(seq) + R"(,"kind":"delta","payload":{"t":"hi"}}})";
}
// Shares the result name chat_event with event() and differs in its kind, so a relay that forwards
// it shows up as "frame:chat_event" in the endings table.
std::string warmed(const std::string& s = kS) {
  return R"({"result":"chat_event","data":{"chat_session_id":")" + s +
         R"(","bridge_seq":1,"kind":"chat_warmed","payload":{"already_warm":false,"local_session_id":"th"}}})";
}
std::string failed(const std::string& s = kS) {
  return R"({"result":"chat_failed","data":{"chat_session_id":")" + s +
         R"(","code":"agent_crash","failed_at":"2026-01-02T03:04:05Z"}})";
}
std::string completed(const std::string& s = kS) {
  return R"({"result":"chat_message_completed","data":{"chat_session_id":")" + s +
         R"(","message_id":")" + kM +
         R"(","status":"completed","completed_at":"2026-01-02T03:04:05Z"}})";
}
std::string closed(const std::string& s = kS) {
  return R"({"result":"chat_closed","data":{"chat_session_id":")" + s +
         R"(","closed_at":"2026-01-02T03:04:05Z"}})";
}
const std::string kAck = R"({"result":"ack"})";
// The message is pasted in without JSON escaping, so it must not contain quotes or backslashes.
// daemon_error(400, "M") gives a data object with code 400 and message "M".
std::string daemon_error(int code, const std::string& m) {
  return R"({"result":"error","data":{"code":)" + std::to_string(code) + R"(,"message":")" + m +
         R"("}})";
}

using test::RecordingSink;

// A daemon that answers connection i with scripts[i]: `first` in one write,
// then, when `hold` is given, waits for it and writes `later`; with
// `until_closed` it then reads until the desktop has closed the connection and
// counts it (peers_gone), else it closes.
struct Script {
  // May hold several frames joined by newlines. A frame placed behind an ending one is then
  // already on its way when the turn ends, which shows that the relay stops there.
  std::string first;
  // Without it `later` is not written at all, even when it has text.
  std::optional<async::Event> hold{};
  std::string later{};
  bool until_closed = false;
};

// Connections get their scripts in the order they are accepted, and nothing is accepted once the
// scripts run out. Every connection is served by its own coroutine on the test's runtime, so what
// the test thread reads is either guarded by m_ or atomic.
class FakeDaemon {
 public:
  FakeDaemon(async::Runtime& rt, std::filesystem::path endpoint, std::vector<Script> scripts)
      : scripts_(std::move(scripts)), served_(rt, endpoint) {
    // Started in the constructor body, when scripts_ and served_ already exist, because the accept
    // loop uses both.
    served_.serve(accept_loop());
  }
  // Returns a copy, so the caller can look at it while the runtime's threads add further requests.
  std::vector<std::string> requests() const {
    std::lock_guard lock(m_);
    return requests_;
  }
  int peers_gone() const { return peers_gone_.load(); }

 private:
  async::awaitable<void> accept_loop() {
    for (std::size_t i = 0; i < scripts_.size(); ++i) {
      auto stream = co_await served_.listener().accept();
      if (!stream) co_return;
      // The script goes in by value and lives in the coroutine's own frame, apart from the loop
      // variable and the vector.
      auto conn = serve(std::move(stream).value(), scripts_[i]);
      // Spawned rather than awaited: a script waiting on its hold would otherwise keep the next
      // connection from being accepted, and the replacement and parallel tests need both open at
      // once.
      async::spawn(co_await boost::asio::this_coro::executor, std::move(conn));
    }
  }
  async::awaitable<void> serve(platform::LocalStream stream, Script script) {
    auto line = co_await stream.read_line();
    // A peer that leaves without sending a line is neither recorded nor answered, though it has
    // used up its script.
    if (!line || !*line) co_return;
    {
      std::lock_guard lock(m_);
      // Recorded before the reply is written, so a test that has seen a reply can rely on finding
      // the request here.
      requests_.push_back(**line);
    }
    if (!script.first.empty()) (void)co_await stream.write_line(script.first);
    if (script.hold) {
      co_await script.hold->wait();
      // The result is dropped because the peer may have hung up during the hold, as a replaced
      // relay does.
      if (!script.later.empty()) (void)co_await stream.write_line(script.later);
    }
    if (!script.until_closed) co_return;
    // Further lines are read and thrown away; an error or an end of stream is what breaks the
    // loop.
    for (;;) {
      auto more = co_await stream.read_line();
      if (!more || !*more) break;
    }
    // Counted after the attempt to write `later`, so a count of one tells the test that the late
    // frames were already dealt with.
    peers_gone_.fetch_add(1);
  }

  std::vector<Script> scripts_;
  mutable std::mutex m_;
  std::vector<std::string> requests_;
  std::atomic<int> peers_gone_{0};
  ipc::testing::ServedListener served_;  // last: its task ends first
};

// Holds one runtime, one recording sink and one ChatState for a whole test. Events pile up in the
// sink across commands, so expected counts are totals since the test began.
class ChatRelayTest : public ::testing::Test {
 protected:
  ChatRelayTest() {
    context_.executor = rt_.get_executor();
    context_.sink = sink_;
    context_.state = std::make_shared<ChatState>();
    context_.folders = {tmp_ / "app", tmp_ / "res"};
    context_.one_shot_limit = 20s;
  }
  // Resolves the path from the same folders the commands receive, so a FakeDaemon bound here is
  // the one that a command for workspace "ws" reaches.
  std::filesystem::path socket(const std::string& workspace = "ws") {
    return managed_runner::managed_daemon_socket_path(context_.folders, workspace).value();
  }
  // Blocks until the command has replied. A relay it started keeps running on rt_ afterwards.
  Result<std::string> command(std::string_view name, std::string args) {
    return async::test::run(rt_, run_chat_command(context_, name, std::move(args)));
  }
  // Waits for at least n events. A test that wants exactly n has to compare the size itself
  // afterwards.
  bool wait_for_events(std::size_t n) {
    return async::test::run(rt_,
                            async::test::eventually([&] { return sink_->events().size() >= n; }));
  }
  // `extra` is inserted right before the closing brace and so has to bring its own leading comma,
  // as in ,"cwd":"/w".
  std::string send_args(const std::string& session = kS, const std::string& extra = "") {
    return R"({"workspace":"ws","chatSessionId":")" + session + R"(","messageId":")" + kM +
           R"(","content":"hello")" + extra + "}";
  }

  // Members are destroyed in reverse order, so the context and the sink pointer go before the
  // runtime, and the directory holding the socket goes last.
  testing::TempDir tmp_;
  async::Runtime rt_{2};
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  ChatContext context_;
};

// Runs one relay per row against a script that is written in one go and then closed, and compares
// the exact list of events. Rows with frames behind the ending one prove that these are not
// forwarded, and rows that end properly prove that the close which follows raises no error event.
TEST_F(ChatRelayTest, RelayEndings) {
  struct Case {
    std::string name;
    std::string script;
    std::vector<std::string> events;  // "frame:<result>" or "error:<message start>"
  };
  const Case cases[] = {
      {"ack is silent", kAck + "\n" + started(), {}},
      {"a warm-up's outcome, then its ack",
       warmed() + "\n" + kAck + "\n" + event(2),
       {"frame:chat_event"}},
      {"daemon error", daemon_error(400, "M"), {"error:daemon error 400: M"}},
      {"closed mid-stream",
       started(),
       {"frame:chat_started", "error:managed daemon closed the chat stream before it completed"}},
      {"failed ends the turn",
       started() + "\n" + event(1) + "\n" + failed() + "\n" + event(2),
       {"frame:chat_started", "frame:chat_event", "frame:chat_failed"}},
      {"completed ends the turn",
       started() + "\n" + completed(),
       {"frame:chat_started", "frame:chat_message_completed"}},
      {"blank line",
       started() + "\n\n" + event(1),
       {"frame:chat_started", "error:EOF while parsing"}},
      {"not json",
       started() + "\nnope\n" + event(1),
       {"frame:chat_started", "error:expected ident at line 1 column 2"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto endpoint = ipc::testing::unique_endpoint("relay");
    FakeDaemon daemon(rt_, endpoint, {Script{c.script}});
    // The sink is shared by all rows, so only events from this index on belong to the current one.
    auto before = sink_->events().size();
    // A fresh state per row keeps a relay from replacing the previous row's, since all of them use
    // the same session.
    auto state = std::make_shared<ChatState>();
    // The request is a warm-up in every row; the fake daemon plays its script without looking at
    // the method.
    request::ChatWarm warm;
    warm.chat_session_id = uuid(kS);
    start_chat_relay(rt_.get_executor(), sink_, *state, endpoint, uuid(kS), warm);
    // The relay ends either way; an ack leaves no event to wait for.
    async::test::run(rt_, async::test::eventually([&] {
                       return sink_->events().size() >= before + c.events.size() &&
                              !daemon.requests().empty();
                     }));
    // The wait above is satisfied by the minimum count. This pause gives a surplus event time to
    // turn up, so that the exact comparison below can catch it.
    async::test::run(rt_, async::sleep_for(20ms, async::RealClock::instance()));
    auto events = sink_->events();
    std::vector<std::pair<std::string, std::string>> mine(events.begin() + before, events.end());
    ASSERT_EQ(mine.size(), c.events.size());
    for (std::size_t i = 0; i < mine.size(); ++i) {
      const auto& want = c.events[i];
      // Both prefixes, "frame:" and "error:", are six characters long, so substr(6) strips either.
      // "frame:chat_failed" becomes chat_failed, and the quote added behind it makes the whole
      // result name match, not just its beginning.
      if (want.starts_with("frame:")) {
        EXPECT_EQ(mine[i].first, kChatFrameEvent);
        EXPECT_TRUE(mine[i].second.starts_with(R"({"result":")" + want.substr(6) + "\""))
            << mine[i].second;
      } else {
        EXPECT_EQ(mine[i].first, kChatErrorEvent);
        EXPECT_TRUE(mine[i].second.starts_with(R"({"chat_session_id":")" + kS + R"(","message":")"))
            << mine[i].second;
        EXPECT_NE(mine[i].second.find(want.substr(6)), std::string::npos) << mine[i].second;
      }
    }
    ++n;
  }
  // Must be raised with each row added to the table.
  EXPECT_EQ(n, 8);
}

// Sends twice for one session while the first turn is held open. The first relay delivers one
// event and the second two; after the release the old connection offers two more frames, and the
// total must stay at three.
TEST_F(ChatRelayTest, ReplacedRelayEmitsNothingAfterwards) {
  async::Event release_old;
  FakeDaemon daemon(rt_, socket(),
                    {Script{started(), release_old, event(99) + "\n" + completed(), true},
                     Script{started() + "\n" + completed()}});
  ASSERT_TRUE(command("chat_send", send_args()).ok());
  // The first relay must be connected and reading before the second command runs, otherwise the
  // two could be accepted in the opposite order and get each other's script.
  ASSERT_TRUE(wait_for_events(1));
  ASSERT_TRUE(command("chat_send", send_args()).ok());
  ASSERT_TRUE(wait_for_events(3));
  release_old.set();
  // The old connection is written to and then seen closed: a relay still
  // reading it would have forwarded those frames before it closed.
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       daemon.peers_gone() < 1 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(daemon.peers_gone(), 1);
  auto events = sink_->events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& [name, payload] : events)
    EXPECT_EQ(payload.find("\"bridge_seq\":99"), std::string::npos);
}

// Both scripts wait on the same event, so two started frames can only arrive if the second relay
// runs while the first is still in its turn. Each session then ends with two events, started and
// completed.
TEST_F(ChatRelayTest, SessionsRelayInParallel) {
  async::Event go;
  FakeDaemon daemon(
      rt_, socket(),
      {Script{started(kS), go, completed(kS)}, Script{started(kS2), go, completed(kS2)}});
  ASSERT_TRUE(command("chat_warm", R"({"workspace":"ws","chatSessionId":")" + kS + "\"}").ok());
  ASSERT_TRUE(command("chat_warm", R"({"workspace":"ws","chatSessionId":")" + kS2 + "\"}").ok());
  ASSERT_TRUE(wait_for_events(2));
  go.set();
  ASSERT_TRUE(wait_for_events(4));
  int per_session[2] = {0, 0};
  for (const auto& [name, payload] : sink_->events()) {
    if (payload.find(kS) != std::string::npos) ++per_session[0];
    if (payload.find(kS2) != std::string::npos) ++per_session[1];
  }
  EXPECT_EQ(per_session[0], 2);
  EXPECT_EQ(per_session[1], 2);
}

// With nobody listening, chat_send still succeeds with "null", because it only starts the relay.
// The connection failure arrives later as an error event.
TEST_F(ChatRelayTest, NoDaemonReachesThePageAsAnErrorEvent) {
  auto r = command("chat_send", send_args());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "null");
  ASSERT_TRUE(wait_for_events(1));
  auto e = sink_->events().at(0);
  EXPECT_EQ(e.first, kChatErrorEvent);
  EXPECT_NE(
      e.second.find(R"("message":"connecting to managed daemon: connecting to runner IPC at )"),
      std::string::npos)
      << e.second;
}

TEST_F(ChatRelayTest, OneShotReplies) {
  struct Case {
    std::string command, reply, error;
  };
  const std::string stop = R"({"workspace":"ws","chatSessionId":")" + kS + "\"}";
  const std::string decide = R"({"workspace":"ws","chatSessionId":")" + kS +
                             R"(","localApprovalId":"la","decision":"accept_for_session"})";
  const Case cases[] = {
      {"chat_cancel", kAck, ""},
      {"chat_decide", closed(), ""},
      {"chat_cancel", daemon_error(400, "no turn"), "daemon error 400: no turn"},
      {"chat_decide", event(1), "unexpected response: chat_event {\"result\":\"chat_event\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.reply);
    // Each row binds the same socket path again, which works because the previous row's daemon is
    // destroyed at the end of its iteration.
    FakeDaemon daemon(rt_, socket(), {Script{c.reply}});
    auto r = command(c.command, c.command == "chat_decide" ? decide : stop);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, "null");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    }
  }
  // No daemon is left by now. Unlike a relay, a one-shot command returns the connection failure as
  // its own error.
  auto none = command("chat_cancel", stop);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().message().starts_with("connecting to managed daemon: "))
      << none.error().message();
}

// Closes a session twice, once with a daemon that answers with an error and once with none. Both
// closes fail, and both times the relay's entry must be gone.
TEST_F(ChatRelayTest, CloseRemovesTheRelayWhateverTheDaemonSaid) {
  async::Event never;
  const std::string stop = R"({"workspace":"ws","chatSessionId":")" + kS + "\"}";
  {
    FakeDaemon daemon(rt_, socket(),
                      {Script{started(), never, event(5)}, Script{daemon_error(400, "x")}});
    ASSERT_TRUE(command("chat_send", send_args()).ok());
    ASSERT_TRUE(wait_for_events(1));
    EXPECT_TRUE(context_.state->has(uuid(kS)));
    auto r = command("chat_close", stop);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "daemon error 400: x");
    EXPECT_FALSE(context_.state->has(uuid(kS)));
    // Lets the held connection go on to its event(5), which must not reach the sink any more: the
    // count stays at the single started frame.
    never.set();
    async::test::run(rt_, async::sleep_for(30ms, async::RealClock::instance()));
    EXPECT_EQ(sink_->events().size(), 1u);
  }
  // No daemon at all: the close fails and the relay goes all the same.
  ASSERT_TRUE(command("chat_send", send_args()).ok());
  // The second event is the new relay's failure to connect.
  ASSERT_TRUE(wait_for_events(2));
  // The entry stays registered after its relay has reported its final error, so has() does not
  // tell whether a relay is still running.
  EXPECT_TRUE(context_.state->has(uuid(kS)));
  auto r = command("chat_close", stop);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("connecting to managed daemon: "));
  EXPECT_FALSE(context_.state->has(uuid(kS)));
}

// Compares whole request lines, so member names, their order and left-out keys all count. A null
// runner disappears from the request while an empty one is sent as "".
TEST_F(ChatRelayTest, ArgumentsBecomeTheRequestLine) {
  struct Case {
    std::string command, args, params;  // params: the request line after "params":
  };
  const std::string w = R"("workspace":"ws","chatSessionId":")" + kS + "\"";
  const Case cases[] = {
      {"chat_warm", "{" + w + "}", R"({"chat_session_id":")" + kS + "\"}"},
      {"chat_warm", "{" + w + R"(,"mode":"ask","runner":null,"localThreadId":"t"})",
       R"({"chat_session_id":")" + kS + R"(","mode":"ask","local_thread_id":"t"})"},
      {"chat_cancel", "{" + w + R"(,"runner":"","reason":"r"})",
       R"({"chat_session_id":")" + kS + R"(","runner":"","reason":"r"})"},
      {"chat_send", send_args(kS, R"(,"cwd":"/w")"),
       R"({"chat_session_id":")" + kS + R"(","message_id":")" + kM +
           R"(","content":"hello","cwd":"/w"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // An ack ends both kinds of exchange, so the same script serves relay and one-shot commands.
    FakeDaemon daemon(rt_, socket(), {Script{kAck}});
    ASSERT_TRUE(command(c.command, c.args).ok());
    // chat_warm and chat_send reply before their relay has sent anything, so the request line has
    // to be waited for.
    ASSERT_TRUE(
        async::test::run(rt_, async::test::eventually([&] { return !daemon.requests().empty(); })));
    EXPECT_EQ(daemon.requests().at(0),
              R"({"method":")" + c.command + R"(","params":)" + c.params + "}");
  }
}

// Opens a turn first and then sends only commands that must be refused. They may neither reach the
// daemon nor replace the running relay, although they name its session.
TEST_F(ChatRelayTest, BadArgumentsSendNothingAndKeepTheRelay) {
  async::Event never;
  FakeDaemon daemon(rt_, socket(), {Script{started(), never, ""}});
  ASSERT_TRUE(command("chat_send", send_args()).ok());
  ASSERT_TRUE(wait_for_events(1));
  struct Case {
    std::string command, args, error;
  };
  const std::string w = R"("workspace":"ws","chatSessionId":")" + kS + "\"";
  const Case cases[] = {
      {"chat_decide", "{" + w + R"(,"localApprovalId":"a","decision":"maybe"})",
       "invalid args `decision` for command `chat_decide`: unknown variant `maybe`"},
      {"chat_send",
       R"({"workspace":"ws","chatSessionId":")" + kS + R"(","messageId":"nope","content":"c"})",
       "invalid args `messageId` for command `chat_send`: "},
      {"chat_warm", "{" + w + R"(,"mode":"yolo"})",
       "invalid args `mode` for command `chat_warm`: unknown variant"},
      {"chat_warm", R"({"chatSessionId":")" + kS + "\"}",
       "invalid args `workspace` for command `chat_warm`: command chat_warm missing required key workspace"},
      {"chat_warm", R"({"workspace":"my ws","chatSessionId":")" + kS + "\"}",
       "Invalid workspace slug"},
  };
  for (const auto& c : cases) {
    auto r = command(c.command, c.args);
    ASSERT_FALSE(r.ok()) << c.args;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
  // The one request is the chat_send that opened the turn.
  EXPECT_EQ(daemon.requests().size(), 1u);
  EXPECT_TRUE(context_.state->has(uuid(kS)));
  EXPECT_EQ(sink_->events().size(), 1u);
  // Set after the checks, because the daemon then closes the connection in mid-turn, and a relay
  // still reading would report that as a second event.
  never.set();
}

}  // namespace
}  // namespace korvel::chat
