// The named pipe between two Windows processes: the test binary starts
// itself again as the server.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "platform/coro_test_util.h"
#include "platform/local_socket.h"
#include "testing/support/child_process.h"
#include "testing/support/child_role.h"
#include "util/async/co_try.h"
#include "util/path_text.h"

namespace korvel::platform {
namespace local_socket_win_test {
namespace asio = boost::asio;
using korvel::testing::Child;
using korvel::testing::ChildStart;

// A pipe name of this test process alone.
std::filesystem::path fresh_pipe(const std::string& tag) {
  static std::atomic<int> counter{0};
  return util::path_from_utf8("\\\\.\\pipe\\korvel-test-" +
                              std::to_string(::GetCurrentProcessId()) + "-" + tag + "-" +
                              std::to_string(counter++));
}

asio::awaitable<void> echo_connection(LocalStream stream) {
  while (true) {
    auto line = co_await stream.read_line();
    if (!line.ok() || !line->has_value()) co_return;
    if (!(co_await stream.write_line("echo:" + **line)).ok()) co_return;
  }
}

asio::awaitable<Status> serve_echo(LocalListener& listener) {
  while (true) {
    CO_TRY_ASSIGN(LocalStream stream, co_await listener.accept());
    const asio::any_io_executor executor = stream.executor();
    asio::co_spawn(executor, echo_connection(std::move(stream)), asio::detached);
  }
}

// Serves args[0], answering every line with "echo:" and the line, on as
// many connections at once as come, until the test's input ends.
int echo_server(const std::vector<std::string>& args) {
  testing::CoroRunner runner;
  auto listener = LocalListener::listen(runner.executor(), util::path_from_utf8(args.at(0)));
  if (!listener.ok()) {
    std::fprintf(stdout, "%s\n", listener.error().full().c_str());
    return 2;
  }
  auto served = runner.spawn(serve_echo(*listener));
  std::fprintf(stdout, "listening\n");
  std::fflush(stdout);
  char c = 0;
  DWORD n = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n > 0) {
  }
  std::fflush(stdout);
  ::ExitProcess(0);  // the pool's pending waits end with the process
}

const bool kRoles = korvel::testing::register_child_role("pipe-echo-server", echo_server);

asio::awaitable<Result<LocalStream>> open_pipe(std::filesystem::path name) {
  co_return co_await LocalStream::connect(co_await asio::this_coro::executor, name);
}

// One client's round trip: three lines out, three answers back, in order.
asio::awaitable<Result<std::vector<std::string>>> talk(std::filesystem::path name, int who) {
  CO_TRY_ASSIGN(LocalStream stream, co_await open_pipe(name));
  std::vector<std::string> answers;
  for (int i = 0; i < 3; ++i) {
    CO_TRY(co_await stream.write_line(std::to_string(who) + "." + std::to_string(i)));
    CO_TRY_ASSIGN(std::optional<std::string> line, co_await stream.read_line());
    answers.push_back(line.value_or("<end>"));
  }
  co_return answers;
}

class PipeBetweenProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace(Child::start(ChildStart{
        .program = korvel::testing::own_executable(),
        .args = korvel::testing::child_role_args("pipe-echo-server", {util::path_to_utf8(name_)}),
        .keep_stdin_open = true}));
    ASSERT_EQ(server_->read_line(), "listening");
  }
  void TearDown() override {
    if (!server_) return;
    auto done = server_->wait();
    EXPECT_EQ(done.exit_code, 0u) << done.err;
  }

  testing::CoroRunner runner_;
  std::filesystem::path name_ = fresh_pipe("echo");
  std::optional<Child> server_;
};

TEST_F(PipeBetweenProcesses, ARoundTripKeepsTheLinesAndTheirOrder) {
  auto answers = runner_.run(talk(name_, 7));
  ASSERT_TRUE(answers.ok()) << answers.error().full();
  EXPECT_EQ(*answers, (std::vector<std::string>{"echo:7.0", "echo:7.1", "echo:7.2"}));
}

TEST_F(PipeBetweenProcesses, TwentyClientsAtOnceAreEachServed) {
  constexpr int kClients = 20;
  std::vector<std::future<Result<std::vector<std::string>>>> clients;
  // A client that comes while no instance listens (the moment between a
  // connect and the next instance) is told the pipe is busy; it tries again,
  // as the pipe's callers do.
  auto patient = [](std::filesystem::path name,
                    int who) -> asio::awaitable<Result<std::vector<std::string>>> {
    // Until the server has made its next instance; the deadline only bounds a fault.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (true) {
      auto r = co_await talk(name, who);
      if (r.ok() || !r.error().message().ends_with("(os error 231)") ||
          std::chrono::steady_clock::now() > give_up) {
        co_return r;
      }
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::use_awaitable);
    }
  };
  for (int i = 0; i < kClients; ++i) clients.push_back(runner_.spawn(patient(name_, i)));
  for (int i = 0; i < kClients; ++i) {
    auto answers = clients[i].get();
    ASSERT_TRUE(answers.ok()) << i << ": " << answers.error().full();
    EXPECT_EQ(*answers, (std::vector<std::string>{"echo:" + std::to_string(i) + ".0",
                                                  "echo:" + std::to_string(i) + ".1",
                                                  "echo:" + std::to_string(i) + ".2"}));
  }
}

TEST_F(PipeBetweenProcesses, TheServerGoingAwayIsTheEndOfTheStream) {
  auto stream = runner_.run(open_pipe(name_));
  ASSERT_TRUE(stream.ok()) << stream.error().full();
  EXPECT_EQ(stream->peer().pid, static_cast<pid_t>(server_->pid()));
  auto done = server_->wait();
  server_.reset();
  EXPECT_EQ(done.exit_code, 0u) << done.err;
  auto line = runner_.run(stream->read_line());
  ASSERT_TRUE(line.ok()) << line.error().full();
  EXPECT_FALSE(line->has_value());
}

TEST(Pipe, OpeningOneNobodyServesFailsAtOnceWithFileNotFound) {
  testing::CoroRunner runner;
  auto stream = runner.run(open_pipe(fresh_pipe("nobody")));
  ASSERT_FALSE(stream.ok());
  EXPECT_TRUE(stream.error().message().ends_with("(os error 2)")) << stream.error().message();
}

TEST(Pipe, TheOnlyInstanceTakenMakesTheNextClientBusy) {
  testing::CoroRunner runner;
  const std::filesystem::path name = fresh_pipe("busy");
  auto listener = LocalListener::listen(runner.executor(), name);
  ASSERT_TRUE(listener.ok()) << listener.error().full();
  // Nobody accepts: the one instance takes the first client, and no next
  // instance is made.
  auto first = runner.run(open_pipe(name));
  ASSERT_TRUE(first.ok()) << first.error().full();
  auto second = runner.run(open_pipe(name));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().message().ends_with("(os error 231)")) << second.error().message();
  // Accepting serves the waiting client and opens the pipe to the next.
  auto served = runner.run(listener->accept());
  ASSERT_TRUE(served.ok()) << served.error().full();
  auto third = runner.run(open_pipe(name));
  EXPECT_TRUE(third.ok()) << third.error().full();
}

TEST(Pipe, ACancelledAcceptUnwinds) {
  // One thread: the accept is waiting by the time the posted cancel runs.
  testing::CoroRunner runner(1);
  const std::filesystem::path name = fresh_pipe("cancel");
  auto listener = LocalListener::listen(runner.executor(), name);
  ASSERT_TRUE(listener.ok()) << listener.error().full();
  asio::cancellation_signal cancel;
  std::promise<std::string> outcome;
  asio::co_spawn(runner.executor(), listener->accept(),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&outcome](std::exception_ptr e, Result<LocalStream> s) {
                       outcome.set_value(e ? "unwound" : s.ok() ? "accepted" : s.error().full());
                     }));
  // Cancellation is delivered on the accepting task's own executor.
  asio::post(runner.executor(), [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  auto done = outcome.get_future();
  // A bound on a fault (a cancel that never lands), not a timing check.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(done.get(), "unwound");
}

}  // namespace local_socket_win_test
}  // namespace korvel::platform
