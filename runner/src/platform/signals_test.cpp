#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

namespace korvel::platform {
namespace signals_test {

TEST(ShutdownSignals, ReportsWhichSignalArrived) {
  boost::asio::io_context io;
  auto signals = ShutdownSignals::install(io.get_executor());
  ASSERT_TRUE(signals.ok()) << signals.error().full();

  // Sent before anyone waits: kept for the next wait, not lost.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  std::vector<std::string> seen;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<bool> {
        for (int sig : {0, SIGINT, SIGHUP}) {
          if (sig != 0) ::kill(::getpid(), sig);
          auto r = co_await signals->wait();
          seen.push_back(r.ok() ? std::string(signal_name(*r)) : r.error().message());
        }
        co_return true;
      },
      [](std::exception_ptr e, bool) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"SIGTERM", "SIGINT", "SIGHUP"}));
}

// Called off, the wait unwinds like the runtime's waits, so a time limit
// around it reports a time-out rather than an error value.
TEST(ShutdownSignals, CancelUnwindsTheWait) {
  boost::asio::io_context io;
  auto signals = ShutdownSignals::install(io.get_executor());
  ASSERT_TRUE(signals.ok());
  std::optional<bool> returned;
  std::exception_ptr thrown;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<bool> {
        returned = (co_await signals->wait()).ok();
        co_return true;
      },
      [&](std::exception_ptr e, bool) { thrown = e; });
  io.run_one();  // the wait is pending now
  signals->cancel();
  io.run();
  EXPECT_FALSE(returned.has_value()) << "the cancelled wait returned a value";
  ASSERT_TRUE(thrown);
  try {
    std::rethrow_exception(thrown);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
}

}  // namespace signals_test
}  // namespace korvel::platform
