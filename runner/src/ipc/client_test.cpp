// The client call over the real socket: the exact request lines, how reply
// lines are read, a time limit, and peers of another user.
#include "ipc/client.h"

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc_test_util.h"
#include "platform/dirs.h"

namespace korvel::ipc {
namespace client_test {

using ::testing::HasSubstr;
using testing::Outcome;
using testing::run;
using testing::unique_endpoint;

const std::string kS = "11111111-2222-4333-8444-555555555555";
const std::string kM = "67e55044-10b1-426f-9247-bb680e5fe0c8";
util::Uuid uuid(const std::string& s) { return *util::Uuid::parse(s); }

// A one-connection server that answers the first request line with exact
// bytes, so the tests control what the client reads.
class RawServer {
 public:
  // `reply` nullopt: never answer, wait for the client to go.
  RawServer(const std::filesystem::path& endpoint, std::optional<std::string> reply)
      : reply_(std::move(reply)), path_(ipc_socket_file(endpoint)) {
    if (!platform::create_private_dir(path_.parent_path()).ok()) {
      throw std::runtime_error("raw server: cannot make its folder");
    }
    socklen_t len;
    sockaddr_un addr = testing::socket_file_addr(path_, &len);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 4) != 0) {
      throw std::runtime_error("raw server: cannot listen");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    thread_.join();
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }

 private:
  void serve() {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {
    }
    if (reply_) {
      std::string_view bytes = *reply_;
      while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
    } else {
      while (::recv(fd, &c, 1, 0) == 1) {
      }
    }
    ::close(fd);
  }

  std::optional<std::string> reply_;
  std::filesystem::path path_;
  int listen_fd_ = -1;
  std::thread thread_;
};

class ClientTest : public ::testing::Test {
 protected:
  async::awaitable<Result<Response>> call(std::filesystem::path endpoint, Request request,
                                          CallOptions options = {}) {
    auto connection = co_await ipc_connect(rt_.get_executor(), endpoint);
    if (!connection.ok()) co_return Err(std::move(connection).error());
    co_return co_await ipc_call(*connection, std::move(request), options);
  }

  async::Runtime rt_{2};
};

struct Golden {
  Request request;
  std::string line;  // without the line feed
};

std::vector<Golden> golden_lines() {
  using namespace request;
  const std::string s = R"("chat_session_id":")" + kS + R"(")";
  return {
      {RunnerActivateLocal{"r1"}, R"({"method":"runner_activate_local","params":{"runner":"r1"}})"},
      {StatusGet{}, R"({"method":"status_get"})"},
      {StatusSubscribe{}, R"({"method":"status_subscribe"})"},
      {ConfigGet{}, R"({"method":"config_get"})"},
      {ConfigUpdate{nlohmann::json::parse(R"({"daemon":{"auto_update":true}})"), {}},
       R"({"method":"config_update","params":{"patch":{"daemon":{"auto_update":true}}}})"},
      {ConfigUpdate{nlohmann::json::parse("[1]"), "r"},
       R"({"method":"config_update","params":{"patch":[1],"runner":"r"}})"},
      {RunsList{}, R"({"method":"runs_list","params":{"limit":null}})"},
      {RunsList{100, "r"}, R"({"method":"runs_list","params":{"limit":100,"runner":"r"}})"},
      {RunsGet{*util::Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8"), {}},
       R"({"method":"runs_get","params":{"run_id":")" + kM + R"("}})"},
      {RunsGet{uuid(kM), "r"},
       R"({"method":"runs_get","params":{"run_id":")" + kM + R"(","runner":"r"}})"},
      {ApprovalsList{}, R"({"method":"approvals_list","params":{}})"},
      {ApprovalsList{"r"}, R"({"method":"approvals_list","params":{"runner":"r"}})"},
      {ApprovalsDecide{"__stop__", ApprovalDecision::Accept, {}},
       R"({"method":"approvals_decide","params":{"approval_id":"__stop__","decision":"accept"}})"},
      {ApprovalsDecide{"a", ApprovalDecision::AcceptForSession, "r"},
       R"({"method":"approvals_decide","params":{"approval_id":"a","decision":"accept_for_session","runner":"r"}})"},
      {ApprovalsDecide{"a", ApprovalDecision::Decline, {}},
       R"({"method":"approvals_decide","params":{"approval_id":"a","decision":"decline"}})"},
      {DoctorRun{}, R"({"method":"doctor_run","params":{}})"},
      {DoctorRun{"r"}, R"({"method":"doctor_run","params":{"runner":"r"}})"},
      {RunnerReconnect{}, R"({"method":"runner_reconnect"})"},
      {RunnerDisconnect{}, R"({"method":"runner_disconnect"})"},
      {RunnerRemoveLocal{"line\nfeed"},
       R"({"method":"runner_remove_local","params":{"runner":"line\nfeed"}})"},
      // The desktop's chat methods.
      {ChatWarm{.chat_session_id = uuid(kS)}, R"({"method":"chat_warm","params":{)" + s + "}}"},
      {ChatWarm{uuid(kS), "r", "/w", "gpt", ChatMode::FullAccess, "t", "ss"},
       R"({"method":"chat_warm","params":{)" + s +
           R"(,"runner":"r","cwd":"/w","model":"gpt","mode":"full_access","local_thread_id":"t","local_session_id":"ss"}})"},
      {ChatSend{.chat_session_id = uuid(kS), .message_id = uuid(kM), .content = "hi"},
       R"({"method":"chat_send","params":{)" + s + R"(,"message_id":")" + kM +
           R"(","content":"hi"}})"},
      {ChatSend{uuid(kS), uuid(kM), "hi", "r", "/w", "m", ChatMode::Ask, "t", "ss"},
       R"({"method":"chat_send","params":{)" + s + R"(,"message_id":")" + kM +
           R"(","content":"hi","runner":"r","cwd":"/w","model":"m","mode":"ask","local_thread_id":"t","local_session_id":"ss"}})"},
      {ChatCancel{.chat_session_id = uuid(kS)}, R"({"method":"chat_cancel","params":{)" + s + "}}"},
      {ChatClose{uuid(kS), "r", "done"},
       R"({"method":"chat_close","params":{)" + s + R"(,"runner":"r","reason":"done"}})"},
      {ChatDecide{uuid(kS), "la", ApprovalDecision::AcceptForSession, {}},
       R"({"method":"chat_decide","params":{)" + s +
           R"(,"local_approval_id":"la","decision":"accept_for_session"}})"},
  };
}

// Reads one request line per connection and answers "ack".
async::awaitable<std::vector<std::string>> ack_server(platform::LocalListener& listener,
                                                      std::size_t connections) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < connections; ++i) {
    auto stream = co_await listener.accept();
    if (!stream.ok()) break;
    auto line = co_await stream->read_line();
    if (!line.ok() || !*line) break;
    lines.push_back(**line);
    const std::string ack = serialize_response(response::Ack{});
    auto written = co_await stream->write_line(ack);
    if (!written.ok()) break;
  }
  co_return lines;
}

TEST_F(ClientTest, WritesEachMethodsGoldenLine) {
  const auto endpoint = unique_endpoint();
  auto listener = ipc_listen(rt_.get_executor(), endpoint);
  ASSERT_TRUE(listener.ok()) << listener.error().full();
  const auto cases = golden_lines();
  auto server = Outcome<std::vector<std::string>>::spawn(rt_, ack_server(*listener, cases.size()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto reply = run(rt_, call(endpoint, c.request));
    ASSERT_TRUE(reply.ok()) << reply.error().full();
    EXPECT_TRUE(std::holds_alternative<response::Ack>(*reply));
  }
  auto lines = server->take(rt_);
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], cases[i].line);
}

TEST_F(ClientTest, ReadsTheNextReplyLine) {
  struct Case {
    std::string reply_bytes;
    std::string expected;  // the reply's result name, or the failure
  };
  const std::string ack = R"({"result":"ack"})";
  const Case cases[] = {
      {ack + "\n", "ack"},
      {"  " + ack + " \t\r\n", "ack"},
      {ack, "ack"},  // no line feed, then the end of the stream
      {R"({"data":null,"x":[1],"result":"ack"})"
       "\n",
       "ack"},
      {ack + "\n" +
           R"({"result":"bogus"})"
           "\n",
       "ack"},  // later lines are not read
      {R"({"result":"error","data":{"code":400,"message":"invalid request: x"}})"
       "\n",
       "error"},
      {R"(["error",[500,"boom"]])"
       "\n",
       "error"},
      {"\n", "EOF while parsing a value at line 1 column 0"},
      {"   \r\n", "EOF while parsing a value at line 1 column 0"},
      {ack + " x\n", "trailing characters at line 1 column 18"},
      {ack + ack + "\n", "trailing characters at line 1 column 17"},
      {R"({"result":"runs"})"
       "\n",
       "missing field `data` at line 1 column 17"},
      {R"({"result":"chat_started","data":{}})"
       "\n",
       "unknown variant `chat_started`, expected one of `status`, `config`, `runs`, `run`, "
       "`approvals`, `doctor`, `ack`, `error`, `status_delta` at line 1 column 24"},
      {std::string(R"({"result":"config","data":)") + std::string(127, '[') +
           std::string(127, ']') + "}\n",
       "recursion limit exceeded at line 1 column 153"},
      {"{\"result\":\"ack\xff\"}\n", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply_bytes);
    const auto endpoint = unique_endpoint();
    RawServer server(endpoint, c.reply_bytes);
    auto reply = run(rt_, call(endpoint, request::StatusGet{}));
    if (reply.ok()) {
      EXPECT_EQ(result_name(*reply), c.expected);
    } else {
      EXPECT_EQ(reply.error().full(), c.expected);
    }
  }
}

// A reply line past the cap fails the call instead of growing without bound.
TEST_F(ClientTest, OverLongReplyLineFails) {
  const auto endpoint = unique_endpoint();
  RawServer server(endpoint, R"({"result":"config","data":")" +
                                 std::string(platform::kDefaultMaxLine, 'x') + "\"}\n");
  auto reply = run(rt_, call(endpoint, request::ConfigGet{}));
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(platform::is_line_too_long(reply.error())) << reply.error().full();
}

TEST_F(ClientTest, ErrorRepliesAreReplies) {
  const auto endpoint = unique_endpoint();
  RawServer server(endpoint, R"({"result":"error","data":{"code":-7,"message":"m"}})"
                             "\n");
  auto reply = run(rt_, call(endpoint, request::ApprovalsList{}));
  ASSERT_TRUE(reply.ok()) << reply.error().full();
  EXPECT_EQ(*reply, Response(response::Error{RpcError{-7, "m"}}));
}

TEST_F(ClientTest, DaemonGoneBeforeTheReplyNamesTheEndpoint) {
  static int n = 0;
  const std::filesystem::path endpoint =
      "/tmp/k\\v\"" + std::to_string(::getpid()) + "-" + std::to_string(n++) + "/korvel.sock";
  RawServer server(endpoint, std::string());
  auto reply = run(rt_, call(endpoint, request::StatusGet{}));
  ASSERT_FALSE(reply.ok());
  const std::string text = endpoint.native();
  EXPECT_EQ(reply.error().full(), "daemon closed IPC at \"/tmp/k\\\\v\\\"" + text.substr(9) + "\"");
}

TEST_F(ClientTest, DesktopRevisionReadsChatReplies) {
  const auto endpoint = unique_endpoint();
  RawServer server(endpoint, R"({"result":"chat_closed","data":{"chat_session_id":")" + kS +
                                 R"(","closed_at":"2026-01-02T03:04:05Z"}})"
                                 "\n");
  auto reply = run(rt_, call(endpoint, request::ChatClose{.chat_session_id = uuid(kS)},
                             CallOptions{.revision = Revision::kDesktop}));
  ASSERT_TRUE(reply.ok()) << reply.error().full();
  EXPECT_EQ(result_name(*reply), "chat_closed");
}

// Each call takes the next line, so after a subscription a further call gets
// the stream's next frame, whatever it answers.
TEST_F(ClientTest, CallsOnOneConnectionTakeTheLinesInOrder) {
  const auto endpoint = unique_endpoint();
  auto listener = ipc_listen(rt_.get_executor(), endpoint);
  ASSERT_TRUE(listener.ok()) << listener.error().full();
  StatusSnapshot snapshot;
  snapshot.daemon.cloud_url = "u";
  auto stream_server = [&]() -> async::awaitable<std::vector<std::string>> {
    std::vector<std::string> lines;
    auto stream = co_await listener->accept();
    if (!stream.ok()) co_return lines;
    auto first = co_await stream->read_line();
    if (!first.ok() || !*first) co_return lines;
    lines.push_back(**first);
    // Frames built before the co_await: GCC 12 mishandles non-trivial
    // temporaries inside a co_await expression.
    const std::string status = serialize_response(response::Status{snapshot});
    const std::string delta = serialize_response(response::StatusDelta{snapshot});
    (void)co_await stream->write_line(status);
    (void)co_await stream->write_line(delta);
    auto second = co_await stream->read_line();
    if (second.ok() && *second) lines.push_back(**second);
    co_return lines;
  };
  auto server = Outcome<std::vector<std::string>>::spawn(rt_, stream_server());

  auto exchange = [&]() -> async::awaitable<Result<std::vector<std::string>>> {
    auto connection = co_await ipc_connect(rt_.get_executor(), endpoint);
    if (!connection.ok()) co_return Err(std::move(connection).error());
    std::vector<std::string> kinds;
    std::vector<Request> requests;
    requests.emplace_back(request::StatusSubscribe{});
    requests.emplace_back(request::RunnerReconnect{});
    for (auto& r : requests) {
      auto reply = co_await ipc_call(*connection, std::move(r));
      if (!reply.ok()) co_return Err(std::move(reply).error());
      kinds.emplace_back(result_name(*reply));
    }
    co_return kinds;
  };
  auto kinds = run(rt_, exchange());
  ASSERT_TRUE(kinds.ok()) << kinds.error().full();
  EXPECT_EQ(*kinds, (std::vector<std::string>{"status", "status_delta"}));
  EXPECT_EQ(server->take(rt_), (std::vector<std::string>{R"({"method":"status_subscribe"})",
                                                         R"({"method":"runner_reconnect"})"}));
}

TEST_F(ClientTest, TimeLimitEndsACallWithoutReply) {
  async::ManualClock clock;
  async::ScopedClock use(clock);
  const auto endpoint = unique_endpoint();
  {
    RawServer server(endpoint, std::nullopt);
    auto call_outcome = Outcome<Result<Response>>::spawn(
        rt_, call(endpoint, request::StatusGet{}, CallOptions{.limit = std::chrono::seconds(10)}));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(std::chrono::seconds(10));
    auto reply = call_outcome->take(rt_);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().full(),
              "no reply from the daemon at \"" + endpoint.native() + "\" within 10s");
  }
  // With a limit the call still completes normally when the reply comes.
  const auto second = unique_endpoint();
  RawServer server(second, std::string(R"({"result":"ack"})") + "\n");
  auto reply = run(rt_, call(second, request::StatusGet{},
                             CallOptions{.limit = std::chrono::milliseconds(1500)}));
  ASSERT_TRUE(reply.ok()) << reply.error().full();
  EXPECT_TRUE(std::holds_alternative<response::Ack>(*reply));
}

// A client and a server of one user exchange frames; a client of another user
// is closed unserved and never reaches the server's loop.
TEST_F(ClientTest, SameUserIsServedAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  const auto endpoint = unique_endpoint();
  auto listener = ipc_listen(rt_.get_executor(), endpoint);
  ASSERT_TRUE(listener.ok()) << listener.error().full();
  std::mutex refused_mu;
  std::vector<platform::PeerCredentials> refused;
  listener->set_refusal_handler([&](const platform::PeerCredentials& p) {
    std::lock_guard lock(refused_mu);
    refused.push_back(p);
  });
  auto server = Outcome<std::vector<std::string>>::spawn(rt_, ack_server(*listener, 1));

  const auto path = ipc_socket_file(endpoint);
  socklen_t len;
  sockaddr_un addr = testing::socket_file_addr(path, &len);
  // Past the folder's mode, so that the peer check alone refuses the user.
  testing::open_to_other_users(path);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Raw system calls only; exit 0 when the server closed us unserved.
    if (::syscall(SYS_setuid, 65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) ::_exit(3);
    const char line[] = "{\"method\":\"status_get\"}\n";
    ssize_t sent = ::send(fd, line, sizeof(line) - 1, MSG_NOSIGNAL);
    (void)sent;
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    ::_exit(n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE)) ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's client got an answer";

  auto reply = run(rt_, call(endpoint, request::DoctorRun{"r"}));
  ASSERT_TRUE(reply.ok()) << reply.error().full();
  EXPECT_TRUE(std::holds_alternative<response::Ack>(*reply));
  EXPECT_EQ(server->take(rt_),
            std::vector<std::string>{R"({"method":"doctor_run","params":{"runner":"r"}})"});
  std::lock_guard lock(refused_mu);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].uid, 65534u);
  EXPECT_EQ(refused[0].pid, child);
}

}  // namespace client_test
}  // namespace korvel::ipc
