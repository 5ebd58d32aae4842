// The console's control events reaching a watcher in another process, the way
// the console host delivers them: a thread of the system's control routine in
// that process (the test binary plays the watching side).
#include <gtest/gtest.h>
#include <windows.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/signals.h"
#include "testing/support/child_process.h"
#include "testing/support/child_role.h"
#include "testing/support/console_event.h"

namespace korvel::platform {
namespace signals_win_test {
using korvel::testing::Child;
using korvel::testing::ChildStart;
using korvel::testing::ConsoleEvent;

// A bound for what a healthy run does in milliseconds; reaching it is the
// failure being reported, not a measure of speed.
constexpr unsigned long kHang = 60000;

void say(const std::string& line) {
  const std::string text = line + "\n";
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n,
              nullptr);
}

// One line of the test's input (without its end); empty once it has ended.
std::string hear() {
  std::string line;
  char c = 0;
  DWORD n = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n > 0 && c != '\n')
    line += c;
  return line;
}

// Watches for one event and names it, then stops watching when the test says
// "release", and exits when the test's input ends.
int watch_one(const std::vector<std::string>&) {
  boost::asio::io_context io;
  std::optional<ShutdownSignals> signals;
  {
    auto installed = ShutdownSignals::install(io.get_executor());
    if (!installed.ok()) {
      say("install failed: " + installed.error().full());
      return 2;
    }
    signals.emplace(std::move(installed).value());
  }
  say("ready");
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto caught = co_await signals->wait();
        say(caught.ok() ? std::string(signal_name(*caught)) : caught.error().full());
      },
      boost::asio::detached);
  io.run();
  if (hear() != "release") return 3;
  signals.reset();
  hear();
  return 0;
}

// Watches, stops watching, and waits for the test's input to end.
int watch_and_stop(const std::vector<std::string>&) {
  boost::asio::io_context io;
  { auto installed = ShutdownSignals::install(io.get_executor()); }
  say("ready");
  hear();
  return 0;
}

const bool registered = korvel::testing::register_child_role("watch_one", watch_one) &&
                        korvel::testing::register_child_role("watch_and_stop", watch_and_stop);

Child start_role(const std::string& name) {
  return Child::start(ChildStart{.program = korvel::testing::own_executable(),
                                 .args = korvel::testing::child_role_args(name, {}),
                                 .keep_stdin_open = true});
}

struct EventCase {
  unsigned long event;
  const char* name;
  // After these the system ends the process as soon as the handlers return:
  // the delivery is held, and the program exits on its own.
  bool held;
};

TEST(ShutdownSignalsWin, EachConsoleEventIsNamedAndTheClosingOnesLetTheProgramEndItself) {
  const EventCase cases[] = {
      {CTRL_C_EVENT, "Ctrl+C", false},
      {CTRL_BREAK_EVENT, "Ctrl+Break", false},
      {CTRL_CLOSE_EVENT, "console close", true},
      {CTRL_LOGOFF_EVENT, "logoff", true},
      {CTRL_SHUTDOWN_EVENT, "system shutdown", true},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    Child child = start_role("watch_one");
    ASSERT_EQ(child.read_line(), "ready");
    ConsoleEvent delivery = ConsoleEvent::deliver(child.pid(), c.event);
    EXPECT_EQ(child.read_line(), c.name);
    if (c.held) {
      // The watching side waits for our word, so the delivery cannot have
      // finished unless it let the system end the process.
      EXPECT_FALSE(delivery.handled(0)) << "delivery finished while the watcher still lived";
    } else {
      EXPECT_TRUE(delivery.handled(kHang)) << "Ctrl+C or Ctrl+Break held the delivery";
    }
    child.write_stdin("release\n");
    child.close_stdin();
    // The role's own exit status, not the system's ending.
    EXPECT_EQ(child.wait().exit_code, 0u);
  }
}

// Once the last watcher is gone the system's own handling is back: Ctrl+C
// ends the process.
TEST(ShutdownSignalsWin, WithoutAWatcherCtrlCEndsTheProcess) {
  Child child = start_role("watch_and_stop");
  ASSERT_EQ(child.read_line(), "ready");
  ConsoleEvent delivery = ConsoleEvent::deliver(child.pid(), CTRL_C_EVENT);
  // The child would end on its own only once its input ends. (Windows gives
  // the ending status STATUS_CONTROL_C_EXIT; wine gives 0, so the status
  // tells nothing here.)
  EXPECT_TRUE(child.ended(kHang)) << "Ctrl+C did not end the process";
  child.wait();
}

}  // namespace signals_win_test
}  // namespace korvel::platform
