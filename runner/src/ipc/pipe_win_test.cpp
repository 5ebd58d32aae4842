// The daemon's IPC over its named pipe between two Windows processes: the
// test binary starts itself again as a daemon double serving the pipe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ipc/client.h"
#include "ipc/endpoint.h"
#include "ipc/ipc_test_util.h"
#include "ipc/server.h"
#include "ipc/server_test_util.h"
#include "testing/support/child_process.h"
#include "testing/support/child_role.h"
#include "util/path_text.h"

namespace korvel::ipc {
namespace pipe_win_test {
using korvel::testing::Child;
using korvel::testing::ChildStart;
using ::testing::HasSubstr;
using testing::run;

// Serves the IPC of endpoint args[0] with the handlers double; each line of
// the test's input "publish" is a status change; the end of the input ends
// the double.
int daemon_double(const std::vector<std::string>& args) {
  async::Runtime rt;
  auto handlers = std::make_shared<testing::FakeHandlers>();
  // As the daemon does before it makes its pipe: the instance lock, then the
  // record naming this process, which clients check the pipe's server against.
  const std::filesystem::path endpoint = util::path_from_utf8(args.at(0));
  platform::FileLock record = testing::hold_daemon_record(endpoint);
  auto listener = ipc_listen(rt.get_executor(), endpoint);
  if (!listener.ok()) {
    std::printf("%s\n", listener.error().full().c_str());
    return 2;
  }
  auto task = rt.spawn(run_ipc_server(listener_acceptor(std::move(listener).value()), handlers));
  std::printf("serving\n");
  std::fflush(stdout);
  std::string line;
  char c = 0;
  DWORD n = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n > 0) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line == "publish") handlers->publish();
    line.clear();
  }
  std::fflush(stdout);
  ::ExitProcess(0);  // open connections end with the process
}

const bool kRoles = korvel::testing::register_child_role("ipc-daemon-double", daemon_double);

class IpcPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_.emplace(
        Child::start(ChildStart{.program = korvel::testing::own_executable(),
                                .args = korvel::testing::child_role_args(
                                    "ipc-daemon-double", {util::path_to_utf8(endpoint_)}),
                                .keep_stdin_open = true}));
    ASSERT_EQ(daemon_->read_line(), "serving");
  }
  void TearDown() override {
    auto done = daemon_->wait();
    EXPECT_EQ(done.exit_code, 0u) << done.err;
  }

  async::awaitable<Result<IpcConnection>> connect() {
    co_return co_await ipc_connect(rt_.get_executor(), endpoint_);
  }

  async::awaitable<Result<std::string>> status_url() {
    CO_TRY_ASSIGN(IpcConnection c, co_await connect());
    CO_TRY_ASSIGN(Response r, co_await ipc_call(c, request::StatusGet{}));
    auto* s = std::get_if<response::Status>(&r);
    if (s == nullptr) co_return Err(Error("not a status: " + std::string(result_name(r))));
    co_return s->snapshot.daemon.cloud_url;
  }

  async::Runtime rt_;
  std::filesystem::path endpoint_ = testing::unique_endpoint("pipe");
  std::optional<Child> daemon_;
};

TEST_F(IpcPipe, ARequestIsAnsweredAcrossTheProcesses) {
  auto url = run(rt_, status_url());
  ASSERT_TRUE(url.ok()) << url.error().full();
  EXPECT_EQ(*url, "https://cloud.test");
}

TEST_F(IpcPipe, TwentyClientsAtOnceAreEachAnswered) {
  std::vector<std::shared_ptr<testing::Outcome<Result<std::string>>>> clients;
  for (int i = 0; i < 20; ++i)
    clients.push_back(testing::Outcome<Result<std::string>>::spawn(rt_, status_url()));
  for (auto& client : clients) {
    auto url = client->take(rt_);
    ASSERT_TRUE(url.ok()) << url.error().full();
    EXPECT_EQ(*url, "https://cloud.test");
  }
}

TEST_F(IpcPipe, ASubscriptionGetsTheStatusThenEachChange) {
  auto subscribed = run(rt_, connect());
  ASSERT_TRUE(subscribed.ok()) << subscribed.error().full();
  IpcConnection& c = *subscribed;
  auto first = run(rt_, ipc_call(c, request::StatusSubscribe{}));
  ASSERT_TRUE(first.ok()) << first.error().full();
  auto* status = std::get_if<response::Status>(&*first);
  ASSERT_NE(status, nullptr) << result_name(*first);
  EXPECT_EQ(status->snapshot.daemon.uptime_secs, 0u);
  for (std::uint64_t version = 1; version <= 2; ++version) {
    daemon_->write_stdin("publish\n");
    // A further call on the subscribed connection reads the next frame.
    auto next = run(rt_, ipc_call(c, request::StatusGet{}));
    ASSERT_TRUE(next.ok()) << next.error().full();
    auto* delta = std::get_if<response::StatusDelta>(&*next);
    ASSERT_NE(delta, nullptr) << result_name(*next);
    EXPECT_EQ(delta->snapshot.daemon.uptime_secs, version);
  }
}

// Another program's instance of the pipe's name, served by a thread of this
// process (not the daemon of the endpoint's folders): it takes one client and
// counts the bytes that client sends until the client closes. Made with the
// first-instance flag it claims a name nobody serves; without it, it waits
// beside the daemon's instance (Windows lets the same user add one).
class Squatter {
 public:
  Squatter(const std::filesystem::path& endpoint, bool first)
      : stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first) mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    pipe_ = ::CreateNamedPipeW(ipc_pipe_path(endpoint).c_str(), mode,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                               PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    if (pipe_ == INVALID_HANDLE_VALUE) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~Squatter() {
    ::SetEvent(stop_);
    if (thread_.joinable()) thread_.join();
    if (pipe_ != INVALID_HANDLE_VALUE) ::CloseHandle(pipe_);
    ::CloseHandle(stop_);
  }
  bool made() const { return pipe_ != INVALID_HANDLE_VALUE; }
  // Set once a client has connected to this instance and closed again.
  bool served() const { return served_; }
  // Waits for the serving to end: call it only once a client has met this
  // instance (it ends when that client closes).
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  long bytes() const { return bytes_; }

 private:
  // Waits for `op` (pending on the pipe) or the stop; false on the stop.
  bool finish(OVERLAPPED& op, DWORD& n) {
    HANDLE both[2] = {op.hEvent, stop_};
    if (::WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) {
      ::CancelIoEx(pipe_, &op);
      ::GetOverlappedResult(pipe_, &op, &n, TRUE);
      return false;
    }
    return ::GetOverlappedResult(pipe_, &op, &n, FALSE) != 0;
  }
  void serve() {
    OVERLAPPED op{};
    op.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    bool connected = ::ConnectNamedPipe(pipe_, &op) != 0;
    if (!connected) {
      const DWORD err = ::GetLastError();
      // ERROR_NO_DATA: the client came and went before this wait began.
      if (err == ERROR_NO_DATA) served_ = true;
      connected = err == ERROR_PIPE_CONNECTED || (err == ERROR_IO_PENDING && finish(op, n));
    }
    while (connected) {
      char buffer[256];
      ::ResetEvent(op.hEvent);
      n = 0;
      const bool read = ::ReadFile(pipe_, buffer, sizeof buffer, &n, &op) != 0 ||
                        (::GetLastError() == ERROR_IO_PENDING && finish(op, n));
      if (!read || n == 0) {
        served_ = ::WaitForSingleObject(stop_, 0) != WAIT_OBJECT_0;
        break;
      }
      bytes_ += static_cast<long>(n);
    }
    ::CloseHandle(op.hEvent);
  }

  HANDLE stop_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  std::atomic<bool> served_{false};
  std::atomic<long> bytes_{0};
  std::thread thread_;
};

constexpr const char* kRefusal = "refusing the named pipe ";

TEST_F(IpcPipe, AnInstanceAddedBesideTheDaemonsGetsNoRequest) {
  Squatter squatter(endpoint_, false);
  ASSERT_TRUE(squatter.made()) << ::GetLastError();
  // Which waiting instance a client meets is the system's choice: clients
  // come until one has met the squatter's (the daemon makes a new instance
  // after each client, the squatter's keeps waiting).
  int answered = 0;
  std::optional<Error> refusal;
  for (int i = 0; i < 64 && !refusal; ++i) {
    auto url = run(rt_, status_url());
    if (url.ok()) {
      EXPECT_EQ(*url, "https://cloud.test");
      ++answered;
    } else {
      refusal = std::move(url).error();
    }
  }
  ASSERT_TRUE(refusal.has_value())
      << "no client met the squatter's instance in 64; " << answered << " answered by the daemon";
  ASSERT_THAT(refusal->full(), HasSubstr(kRefusal));
  EXPECT_THAT(refusal->full(),
              HasSubstr("the daemon of these folders is pid " + std::to_string(daemon_->pid())));
  // The refusing client has closed its end: the squatter's read ends.
  squatter.join();
  EXPECT_TRUE(squatter.served());
  EXPECT_EQ(squatter.bytes(), 0);
  // The daemon still answers.
  auto url = run(rt_, status_url());
  EXPECT_TRUE(url.ok()) << url.error().full();
}

TEST(IpcPipeSquatted, APipeMadeBeforeAnyDaemonGetsNoRequest) {
  async::Runtime rt;
  const std::filesystem::path endpoint = testing::unique_endpoint("squat");
  Squatter squatter(endpoint, true);
  ASSERT_TRUE(squatter.made()) << ::GetLastError();
  auto c = run(rt, ipc_connect(rt.get_executor(), endpoint));
  ASSERT_FALSE(c.ok());
  ASSERT_THAT(c.error().full(), HasSubstr(kRefusal + util::path_to_utf8(ipc_pipe_path(endpoint))));
  EXPECT_THAT(c.error().full(), HasSubstr("no daemon of these folders is recorded"));
  squatter.join();
  EXPECT_TRUE(squatter.served());
  EXPECT_EQ(squatter.bytes(), 0);
}

TEST(IpcPipeAbsent, NoDaemonIsThePipesFileNotFound) {
  async::Runtime rt;
  const std::filesystem::path endpoint = testing::unique_endpoint("absent");
  auto c = run(rt, ipc_connect(rt.get_executor(), endpoint));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(),
            "connecting to runner IPC at \\\\.\\pipe\\" + ipc_pipe_name(endpoint));
  EXPECT_THAT(c.error().full(), HasSubstr("(os error 2)"));
}

TEST(IpcPipeAbsent, ThePipeNameFollowsTheEndpointText) {
  EXPECT_EQ(util::path_to_utf8(ipc_pipe_path("C:\\data\\runtime\\korvel.sock")),
            "\\\\.\\pipe\\korvel-1e9bfe31-d8b2-548b-b26d-0c6c4624413d");
}

}  // namespace pipe_win_test
}  // namespace korvel::ipc
