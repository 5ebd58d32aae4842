/*
 * Exercises the desktop's daemon client at three levels: single reply lines decoded and encoded
 * without a socket, a connection to a scripted listener in the same process, and a status request
 * to the real daemon binary. In the scripted test the client and the server run as coroutines on
 * the fixture's runtime, and the request line the server saw is handed back for checking. The real
 * daemon gets its configuration before it is spawned, is polled until it answers, and is stopped
 * and reaped before the results are asserted.
 */
#include "oss/korvel-ipc/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/config_file.h"
#include "config/paths.h"
#include "ipc/ipc_test_util.h"
#include "testing/support/temp_dir.h"
#include "util/async/runtime.h"
#include "util/uuid.h"
#include "util/text.h"

extern char** environ;

namespace korvel::desktop_ipc {
namespace {

using namespace std::chrono_literals;
namespace request = ipc::request;
namespace response = ipc::response;

const std::string kS = "5f1e6c3a-8d7b-4e2a-9c41-0b3d2e6f7a81";
const std::string kM = "0a4c7e21-93b5-4f68-8d10-6e2b9c3f5a47";

// Takes the parsed value without checking for failure, so it is meant for well-formed constants
// such as the two above.
util::Uuid uuid(const std::string& text) { return util::Uuid::parse(text).value(); }
// 2026-01-02T03:04:05Z, and half a second later.
util::Timestamp at(const char* text) {
  // Only the presence of ".5" in the text is looked at; the date itself is not parsed. A call with
  // another date would still give 1767323045, which is 2026-01-02T03:04:05Z, so a new instant
  // needs a new branch.
  return std::string_view(text).find(".5") == std::string_view::npos
             ? util::Timestamp::from_unix(1767323045)
             : util::Timestamp::from_unix(1767323045, 500000000);
}

// nested(3) gives [[[]]], which adds three levels to whatever encloses it.
std::string nested(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

// Every reply kind: what the desktop writes reads back as the same value, and
// the same reply with "data" first (or as the array form) reads back equal too.
TEST(DesktopReplyTest, EveryReplyRoundTripsInEitherMemberOrder) {
  ipc::StatusSnapshot snapshot;
  snapshot.daemon.cloud_url = "http://127.0.0.1:1";
  snapshot.daemon.connected = true;
  // A runner with the members that came after the first twelve.
  ipc::RunnerStatusSnapshot runner;
  runner.runner_id = uuid(kM);
  runner.name = "r";
  runner.chat_turns = {uuid(kS)};
  runner.end_reason = "auth: runner_revoked";
  snapshot.runners.push_back(runner);
  const std::vector<Response> replies = {
      response::Status{snapshot},
      response::Config{nlohmann::json::parse(R"({"version":1})")},
      response::Runs{},
      response::Approvals{},
      response::Doctor{},
      response::Ack{},
      response::Error{ipc::RpcError{500, "boom"}},
      response::StatusDelta{snapshot},
      response::ChatStarted{uuid(kS), "th", "ls", at("2026-01-02T03:04:05Z")},
      response::ChatMessageStarted{uuid(kS), uuid(kM), std::nullopt, at("2026-01-02T03:04:05Z")},
      response::ChatEvent{uuid(kS), 7, "delta", nlohmann::json::parse(R"([1,{"a":null}])")},
      response::ChatApprovalRequest{uuid(kS), "la", ipc::ApprovalKind::NetworkAccess, nullptr,
                                    std::nullopt, at("2026-01-02T03:04:05.5Z")},
      response::ChatMessageCompleted{uuid(kS), uuid(kM), "t", "hi", "completed",
                                     at("2026-01-02T03:04:05Z")},
      response::ChatFailed{uuid(kS), "agent_crash", std::nullopt, at("2026-01-02T03:04:05Z")},
      response::ChatClosed{uuid(kS), at("2026-01-02T03:04:05Z")},
  };
  for (const Response& reply : replies) {
    const std::string line = serialize_reply(reply);
    SCOPED_TRACE(line);
    ASSERT_TRUE(line.starts_with(R"({"result":")"));
    auto back = read_ipc_reply(line);
    ASSERT_TRUE(back.ok()) << back.error().full();
    EXPECT_EQ(*back, reply);

    // ordered_json keeps the members in the order they were written, where plain json would sort
    // them, so the pieces cut out below keep the writer's own order.
    const auto doc = nlohmann::ordered_json::parse(line);
    // A reply written without "data" has no second member to move, so the other two forms do not
    // apply.
    if (!doc.contains("data")) continue;
    const std::string data = doc["data"].dump();
    const std::string name = doc["result"].dump();
    // The same reply in two other spellings: "data" first with an unknown member in between, and
    // the two-element array. Both must decode to the same value, and writing that value again must
    // reproduce the first line byte for byte.
    for (const std::string& other :
         {R"({"data":)" + data + R"(,"extra":[1],"result":)" + name + "}",
          "[" + name + "," + data + "]"}) {
      auto again = read_ipc_reply(other);
      ASSERT_TRUE(again.ok()) << other << ": " << again.error().full();
      EXPECT_EQ(*again, reply) << other;
      EXPECT_EQ(serialize_reply(*again), line);
    }
  }
}

TEST(DesktopReplyTest, ReadingRules) {
  struct Case {
    std::string line;
    std::string error;  // empty: decodes
  };
  // The first two rows sit on either side of kMaxReplyDepth. The reply object is level 1, so 126
  // brackets reach level 127 and pass, while 127 brackets reach 128 and are refused.
  const std::vector<Case> cases = {
      {R"({"result":"config","data":)" + nested(126) + "}", ""},
      {R"({"result":"config","data":)" + nested(127) + "}", "recursion limit exceeded"},
      // Brackets inside a string do not nest.
      {R"({"result":"config","data":")" + std::string(200, '[') + R"("})", ""},
      {R"({"result":"ack"})", ""},
      {R"({"result":"ack","data":null})", ""},
      {"", "EOF"},
      {R"({"result":"ack"} {})", "trailing characters"},
      {R"({"result":"chat_started","data":[")" + kS + R"(","th",null,"2026-01-02T03:04:05Z"]})",
       "invalid type: sequence, expected struct variant Response::ChatStarted"},
      {R"({"result":"error","data":[500,"x"]})", ""},
      {R"({"result":"nope"})", "unknown variant `nope`"},
      // A runner from a daemon before chat_turns and end_reason, and one from
      // a later daemon with members this one does not know: both read.
      {R"({"result":"status","data":{"daemon":{"cloud_url":"u","connected":true,"uptime_secs":1},)"
       R"("runners":[{"runner_id":")" +
           kS + R"(","name":"r","status":"busy","approvals_pending":0}]}})",
       ""},
      {R"({"result":"status_delta","data":{"daemon":{"cloud_url":"u","connected":true,)"
       R"("uptime_secs":1},"runners":[{"runner_id":")" +
           kS +
           R"(","name":"r","status":"idle",)"
           R"("approvals_pending":0,"end_reason":"x","later_member":{"a":[1]}}]}})",
       ""},
      // The desktop words what it found as the Parts of its records do.
      {R"({"result":"approvals","data":[{"approval_id":"a","runner_id":null}]})",
       "invalid type: null, expected a formatted UUID string"},
  };
  for (const Case& c : cases) {
    // Cut to 80 characters because the nesting rows are hundreds of characters long.
    SCOPED_TRACE(c.line.substr(0, 80));
    auto reply = read_ipc_reply(c.line);
    if (c.error.empty()) {
      EXPECT_TRUE(reply.ok()) << reply.error().full();
    } else {
      ASSERT_FALSE(reply.ok());
      // The expected text may stand anywhere in the full error, so a row need not spell out the
      // position that a reader's fault carries.
      EXPECT_NE(reply.error().full().find(c.error), std::string::npos) << reply.error().full();
    }
  }
}

// A scripted daemon: reads one request line, writes `frames` in one go, closes.
class ScriptedDaemon {
 public:
  explicit ScriptedDaemon(std::string frames) : frames_(std::move(frames)) {}
  // Handles a single connection and returns the request line it read. An empty string stands for a
  // failed accept, a failed read or a client that closed without sending. The listener is held by
  // reference and must outlive the coroutine.
  async::awaitable<std::string> serve(platform::LocalListener& listener) {
    auto stream = co_await listener.accept();
    if (!stream.ok()) co_return std::string();
    auto request = co_await stream->read_line();
    if (!request.ok() || !*request) co_return std::string();
    std::string body = frames_;
    // One trailing newline is dropped, so a script may be given with or without it.
    if (!body.empty() && body.back() == '\n') body.pop_back();
    (void)co_await stream->write_line(body);
    co_return **request;
  }

 private:
  std::string frames_;
};

class DesktopConnectionTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so no runtime is carried over from one test
  // to the next.
  async::Runtime rt_{1};
};

TEST_F(DesktopConnectionTest, CallThenReadLineTakesTheStreamInOrder) {
  const auto endpoint = ipc::testing::unique_endpoint("desk");
  // The listener must exist before the client runs, because ipc_connect makes one attempt and does
  // not wait for a daemon to appear.
  auto listener = ipc::ipc_listen(rt_.get_executor(), endpoint);
  ASSERT_TRUE(listener.ok()) << listener.error().full();
  const std::string big(9000, 'x');
  const std::string closed = R"({"result":"chat_closed","data":{"chat_session_id":")" + kS +
                             R"(","closed_at":"2026-01-02T03:04:05Z"}})";
  // Three frames leave in one write. ipc_call may take only the first, and the other two must
  // still be there for read_line. The first ends in "\r\n", so a carriage return before the
  // newline must not upset the decoding either.
  ScriptedDaemon daemon(R"({"result":"ack"})"
                        "\r\n" +
                        closed + "\n" + R"({"result":"error","data":{"code":400,"message":")" +
                        big + R"("}})");
  const std::string content(10000, 'y');
  auto client = [&]() -> async::awaitable<void> {
    auto conn = co_await ipc_connect(co_await boost::asio::this_coro::executor, endpoint);
    // Checked with EXPECT and an explicit co_return, because gtest's ASSERT macros expand to a
    // plain return, which a coroutine may not contain.
    EXPECT_TRUE(conn.ok());
    if (!conn.ok()) co_return;
    request::ChatSend send;
    send.chat_session_id = uuid(kS);
    send.message_id = uuid(kM);
    send.content = content;
    auto first = co_await ipc_call(*conn, Request(send), 10s);
    EXPECT_TRUE(first.ok() && std::holds_alternative<response::Ack>(*first));
    std::string text;
    auto n = co_await read_line(*conn, text);
    EXPECT_TRUE(n.ok());
    EXPECT_EQ(text, closed + "\n");
    EXPECT_EQ(*n, closed.size() + 1);
    // read_line appends to its argument, so without this the next text would still begin with the
    // chat_closed line.
    text.clear();
    n = co_await read_line(*conn, text);
    EXPECT_TRUE(n.ok());
    // The reader wants a trimmed line, and read_line leaves the "\n" on.
    auto last = read_ipc_reply(util::trim(text));
    EXPECT_TRUE(last.ok() && std::get<response::Error>(*last).error.message == big);
    // The daemon has closed its end after the third frame, which shows as a successful read of 0
    // bytes and not as an error.
    n = co_await read_line(*conn, text);
    EXPECT_TRUE(n.ok() && *n == 0);
  };
  auto both = [&]() -> async::awaitable<std::string> {
    auto serving = daemon.serve(*listener);
    // The server is spawned as a task of its own so that it can accept while the client connects.
    // Awaiting it here instead would wait for a client that has not started yet.
    auto server = async::spawn(co_await boost::asio::this_coro::executor, std::move(serving));
    co_await client();
    auto request_line = co_await server.join();
    // A failed join becomes an empty string, which the checks on the request line then report.
    co_return request_line.value_or(std::string());
  };
  const std::string request_line = rt_.block_on(both());
  // All 10000 bytes of the content must have arrived within a single request line.
  EXPECT_NE(request_line.find(content), std::string::npos);
  EXPECT_TRUE(request_line.starts_with(R"({"method":"chat_send","params":{)")) << request_line;
}

TEST_F(DesktopConnectionTest, NoDaemonFailsAtOnceNamingTheSocket) {
  // Nothing listens on this endpoint, so the one attempt has to fail.
  const auto endpoint = ipc::testing::unique_endpoint("none");
  auto conn = rt_.block_on(ipc_connect(rt_.get_executor(), endpoint));
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(conn.error().message().starts_with("connecting to runner IPC at "))
      << conn.error().full();
}

// The real daemon, offline, in its own folders: the desktop's client reads
// its status.
TEST(DesktopRealDaemonTest, StatusGetAgainstKorvelRunOffline) {
  // Declared first and so destroyed last: the folder has to outlast the daemon that keeps its
  // files and log in it.
  testing::TempDir tmp;
  const config::Paths paths{tmp / "config", tmp / "data", tmp / "data" / "runtime"};
  std::filesystem::create_directories(paths.config_dir);
  // A bootstrapped machine with no runner yet: the daemon refuses to start
  // with nothing to serve, and a machine token is something to serve.
  config::Config c = config::new_config("http://127.0.0.1:9");
  config::CliSection cli;
  cli.token = "dm_machine-token";
  c.cli = cli;
  c.daemon.dev_machine_id = util::Uuid::new_v4();
  ASSERT_TRUE(config::save_config(paths, c).ok());

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // KORVEL_ variables of the calling environment are left out so that they cannot steer the
    // daemon; the two added below point it at the temporary folders.
    if (!std::string_view(*e).starts_with("KORVEL_")) env.emplace_back(*e);
  }
  env.push_back("KORVEL_CONFIG_DIR=" + paths.config_dir.string());
  env.push_back("KORVEL_DATA_DIR=" + paths.data_dir.string());
  std::vector<char*> envp;
  // These pointers lead into the strings of `env`, so `env` must not grow or change from here
  // until the spawn, or they could dangle.
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  // Kept in named strings because posix_spawn takes an array of non-const char pointers.
  std::string prog = KORVEL_BINARY, verb = "__run", flag = "--offline";
  char* argv[] = {prog.data(), verb.data(), flag.data(), nullptr};
  const std::string log = (tmp / "daemon.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Standard error goes to a file so that a failure can show what the daemon said.
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t pid = -1;
  // posix_spawn returns the error number itself. Zero does not prove that the program started: a
  // failed exec may show only as a child that exits with 127, which the waitpid in the loop below
  // picks up.
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);

  async::Runtime rt(1);
  const auto endpoint = config::ipc_socket_path(paths);
  std::optional<Response> reply;
  bool exited = false;
  // The daemon needs time to open its socket, so failed attempts are expected and repeated every
  // 50 ms. The loop ends with a reply, with the child's exit or after 60 seconds; an attempt
  // already under way may run past that by its own 10-second limit.
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       !reply && !exited && std::chrono::steady_clock::now() < deadline;) {
    auto poll = [&]() -> async::awaitable<std::optional<Response>> {
      auto conn = co_await ipc_connect(co_await boost::asio::this_coro::executor, endpoint);
      if (!conn.ok()) co_return std::nullopt;
      auto r = co_await ipc_call(*conn, Request(request::StatusGet{}), 10s);
      if (!r.ok()) co_return std::nullopt;
      co_return std::move(*r);
    };
    reply = rt.block_on(poll());
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is running and its pid once it has ended.
    // That call also reaps it, so `exited` keeps the code below from signalling or waiting for a
    // pid that is no longer ours.
    if (!reply && ::waitpid(pid, &status, WNOHANG) == pid) exited = true;
    if (!reply) std::this_thread::sleep_for(50ms);
  }
  // No ASSERT stands between the successful spawn and this point, since an early return would
  // leave the daemon running. The wait has no time limit and relies on the daemon ending on
  // SIGTERM.
  if (!exited) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  // gtest evaluates the streamed message only when the assertion fails, so the log is read only
  // then.
  ASSERT_TRUE(reply.has_value()) << "the daemon never answered"
                                 << (exited ? " (it exited)" : "") << "; its log:\n"
                                 << [&] {
                                      std::ifstream in(log);
                                      std::stringstream text;
                                      text << in.rdbuf();
                                      return text.str();
                                    }();
  const auto* st = std::get_if<response::Status>(&*reply);
  ASSERT_NE(st, nullptr) << serialize_reply(*reply);
  // The address written to the temporary configuration comes back, which shows that the daemon
  // read that file.
  EXPECT_EQ(st->snapshot.daemon.cloud_url, "http://127.0.0.1:9");
}

}  // namespace
}  // namespace korvel::desktop_ipc
