// The daemon's IPC over its named pipe between two Windows processes: the
// test binary starts itself again as a daemon double serving the pipe.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/client.h"
#include "ipc/endpoint.h"
#include "ipc/ipc_test_util.h"
#include "ipc/pipe_squatter_test_util.h"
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
using testing::Squatter;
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
  IpcServerOptions options;
  if (args.size() > 1) {
    options.max_connections = std::stoul(args[1]);
    options.busy_replies = 1;
  }
  auto task = rt.spawn(
      run_ipc_server(listener_acceptor(std::move(listener).value()), handlers, options));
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
    std::vector<std::string> args{util::path_to_utf8(endpoint_)};
    if (max_connections_) args.push_back(std::to_string(max_connections_));
    daemon_.emplace(Child::start(
        ChildStart{.program = korvel::testing::own_executable(),
                   .args = korvel::testing::child_role_args("ipc-daemon-double", args),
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
  std::size_t max_connections_ = 0;  // the server's own limit
};

// A daemon with room for two clients, both of them subscribers it cannot
// close for a newcomer.
class IpcPipeCrowded : public IpcPipe {
 protected:
  void SetUp() override {
    max_connections_ = 2;
    IpcPipe::SetUp();
  }
};

// Every client of a crowd beyond the limit hears why it was turned away,
// whether or not its request reached the daemon before the daemon closed.
TEST_F(IpcPipeCrowded, EveryClientOfAFloodHearsTheRefusal) {
  std::vector<IpcConnection> subscribers;
  for (int i = 0; i < 2; ++i) {
    auto c = run(rt_, connect());
    ASSERT_TRUE(c.ok()) << c.error().full();
    subscribers.push_back(std::move(c).value());
    auto first = run(rt_, ipc_call(subscribers.back(), request::StatusSubscribe{}));
    ASSERT_TRUE(first.ok()) << first.error().full();
  }
  std::vector<IpcConnection> crowd;
  for (int i = 0; i < 20; ++i) {
    auto c = run(rt_, connect());
    ASSERT_TRUE(c.ok()) << c.error().full();
    crowd.push_back(std::move(c).value());
  }
  for (IpcConnection& c : crowd) {
    auto reply = run(rt_, ipc_call(c, request::StatusGet{}));
    ASSERT_TRUE(reply.ok()) << reply.error().full();
    auto* refused = std::get_if<response::Error>(&*reply);
    ASSERT_NE(refused, nullptr) << result_name(*reply);
    EXPECT_EQ(refused->error.code, kServerBusyCode);
    EXPECT_EQ(refused->error.message, kTooManyClients);
  }
}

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

constexpr const char* kRefusal = "refusing the named pipe ";

// Which waiting instance a client meets is the system's choice: clients come
// until one has met the squatter's (the daemon makes a new instance after
// each client, the squatter's keeps waiting). The client that met it opens
// again and reaches the daemon's.
TEST_F(IpcPipe, AnInstanceAddedBesideTheDaemonsGetsNoRequest) {
  Squatter squatter(endpoint_, false);
  ASSERT_TRUE(squatter.made()) << ::GetLastError();
  int answered = 0;
  for (int i = 0; i < 64 && !squatter.served(); ++i) {
    auto url = run(rt_, status_url());
    ASSERT_TRUE(url.ok()) << url.error().full();
    EXPECT_EQ(*url, "https://cloud.test");
    ++answered;
  }
  ASSERT_TRUE(squatter.served()) << "no client met the squatter's instance in " << answered;
  // The refusing client has closed its end: the squatter's read ended.
  squatter.join();
  EXPECT_EQ(squatter.bytes(), 0);
}

// Instances beside the daemon's that are made again as soon as one is met:
// a client may meet them on its second open too. It then fails naming the
// refusal, and sends nothing; or it reaches the daemon.
TEST_F(IpcPipe, AClientThatMeetsAnotherProgramTwiceNamesTheRefusal) {
  std::vector<std::unique_ptr<Squatter>> squatters;
  auto replenish = [&] {
    for (auto& s : squatters) {
      if (!s || !s->served()) continue;
      s->join();
      EXPECT_EQ(s->bytes(), 0);
      s.reset();
    }
    std::erase(squatters, nullptr);
    while (squatters.size() < 8) squatters.push_back(std::make_unique<Squatter>(endpoint_, false));
  };
  int answered = 0;
  std::optional<Error> refusal;
  for (int i = 0; i < 64 && !refusal; ++i) {
    replenish();
    auto url = run(rt_, status_url());
    if (url.ok()) {
      ++answered;
    } else {
      refusal = std::move(url).error();
    }
  }
  ASSERT_TRUE(refusal.has_value()) << "no client met two squatters in 64; " << answered
                                   << " answered by the daemon";
  ASSERT_THAT(refusal->full(), HasSubstr(kRefusal));
  EXPECT_THAT(refusal->full(),
              HasSubstr("the daemon of these folders is pid " + std::to_string(daemon_->pid())));
  squatters.clear();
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

// A daemon that holds its folders but has no instance of its pipe at the
// moment (starting, or between two instances) is a moment, not an absence:
// the client's first open meets no pipe, and it connects once the daemon's
// instance is there. One that never makes one is reported with its pid, not
// as no daemon.
TEST(IpcPipeBetweenInstances, AClientWaitsForTheRunningDaemonsInstance) {
  // One worker: the client's first open runs before the task that makes the
  // listener starts.
  async::Runtime rt(1);
  const std::filesystem::path endpoint = testing::unique_endpoint("between");
  platform::FileLock record = testing::hold_daemon_record(endpoint);
  auto connecting = rt.spawn(ipc_connect(rt.get_executor(), endpoint));
  std::optional<platform::LocalListener> listener;
  auto listen = [&]() -> async::awaitable<void> {
    auto made = ipc_listen(co_await boost::asio::this_coro::executor, endpoint);
    if (made.ok()) listener.emplace(std::move(made).value());
  };
  rt.block_on(listen());
  ASSERT_TRUE(listener.has_value());
  auto connected = rt.block_on(connecting.join());
  ASSERT_TRUE(connected.has_value());
  EXPECT_TRUE(connected->ok()) << connected->error().full();
}

TEST(IpcPipeBetweenInstances, ARunningDaemonWithNoInstanceIsNotTakenForNoDaemon) {
  async::Runtime rt;
  const std::filesystem::path endpoint = testing::unique_endpoint("noinstance");
  platform::FileLock record = testing::hold_daemon_record(endpoint);
  auto c = run(rt, ipc_connect(rt.get_executor(), endpoint));
  ASSERT_FALSE(c.ok());
  EXPECT_FALSE(daemon_absent(c.error())) << c.error().full();
  EXPECT_THAT(c.error().full(), HasSubstr("runs but its named pipe had no instance"));
  EXPECT_THAT(c.error().full(), HasSubstr(fmt::format("pid {}", ::GetCurrentProcessId())));
}

}  // namespace pipe_win_test
}  // namespace korvel::ipc
