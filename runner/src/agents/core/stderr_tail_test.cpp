#include "agents/core/stderr_tail.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>

#include "util/async/async.h"

namespace korvel::agent {
namespace {
namespace stderr_tail_t {

struct CleanCase {
  std::string in;
  std::optional<std::string> out;
};

TEST(CleanStderrLine, Table) {
  const CleanCase cases[] = {
      {"\x1b[31m\x1b[0m", std::nullopt},
      {"   ", std::nullopt},
      {"2024-01-01T00:00:00Z  INFO started", std::nullopt},
      {"2024-01-01T00:00:00Z ERROR broke", "2024-01-01T00:00:00Z ERROR broke"},
      {"in AZ WARN x", std::nullopt},
      {"Output:", std::nullopt},
      {"Output: more", "Output: more"},
      {"  Wall time: 3s", "  Wall time: 3s"},
      {"Wall time: 3s", std::nullopt},
      {"server up mcp_server=x", "server up"},
      {"mcp_server=x", std::nullopt},
      {"amcp_server=x", "amcp_server=x"},
      {"\x1b[1mbold\x1b[0m text  ", "bold text"},
      {"keep \x1bX", "keep \x1bX"},
      {"cut \x1b[12", "cut"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_stderr_line(c.in), c.out) << c.in;
}

TEST(PushStderrTail, LengthLimits) {
  StderrTail tail = new_stderr_tail(0);
  EXPECT_EQ(tail.max_lines, 1u);
  tail = new_stderr_tail(2);
  push_stderr_tail(tail, std::string(512, 'a'));
  EXPECT_EQ(tail.lines.back(), std::string(512, 'a'));
  push_stderr_tail(tail, std::string(600, 'b'));
  EXPECT_EQ(tail.lines.back(), std::string(512, 'b') + "\u2026");
  push_stderr_tail(tail, std::string(511, 'c') + "\u00e9x");
  EXPECT_EQ(tail.lines.back(), std::string(511, 'c') + "\u2026");
  EXPECT_EQ(tail.lines.size(), 2u);  // the oldest was dropped
  push_stderr_tail(tail, "   ");
  EXPECT_EQ(tail.filtered_line_count, 1u);
  tail.filtered_line_count = UINT64_MAX;
  push_stderr_tail(tail, "");
  EXPECT_EQ(tail.filtered_line_count, UINT64_MAX);
}

TEST(PushStderrTail, KeptLinesEvictTheOldestDroppedOnesNever) {
  StderrTail tail = new_stderr_tail(kStderrTailLines);
  for (int i = 1; i <= 30; ++i) push_stderr_tail(tail, "line " + std::to_string(i));
  push_stderr_tail(tail, "2024-01-01T00:00:00Z INFO noise");
  push_stderr_tail(tail, "\x1b[0m");
  ASSERT_EQ(tail.lines.size(), 30u);
  EXPECT_EQ(tail.lines.front(), "line 1");
  EXPECT_EQ(tail.filtered_line_count, 2u);
  push_stderr_tail(tail, "line 31");
  ASSERT_EQ(tail.lines.size(), 30u);
  EXPECT_EQ(tail.lines.front(), "line 2");
  EXPECT_EQ(tail.lines.back(), "line 31");

  StderrTail one = new_stderr_tail(0);
  push_stderr_tail(one, "a");
  push_stderr_tail(one, "b");
  EXPECT_EQ(one.lines, std::deque<std::string>{"b"});
}

using Readers = std::vector<std::optional<StderrTailReader>>;

// Ends the first `n` readers a moment later, as their processes' readers would.
async::awaitable<void> end_readers_later(SharedStderrTail tail, Readers* readers, int n) {
  co_await async::sleep_for(std::chrono::milliseconds(20), async::RealClock::instance());
  for (int i = 0; i < n; ++i) {
    auto guard = co_await tail->lock();  // a reader's last push
    guard.unlock();
    (*readers)[static_cast<std::size_t>(i)].reset();
  }
}

// The readers' count is what lets a report wait for the last lines; a reader
// that never ends (a grandchild keeping the pipe open) must not hold it up.
TEST(StderrTailReaders, AReportWaitsForEveryOpenReaderAndNoLonger) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    int readers;        // opened before the wait
    int dropped_later;  // of those, ended by another task while it waits
    bool ended;
  };
  const Case cases[] = {
      {"no reader", 0, 0, true},
      {"one reader ends during the wait", 1, 1, true},
      {"two processes, both end", 2, 2, true},
      {"one of two never ends", 2, 1, false},
  };
  async::Runtime rt{2};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedStderrTail tail = new_shared_stderr_tail();
    Readers readers(static_cast<std::size_t>(c.readers));
    for (auto& r : readers) r.emplace(tail);
    EXPECT_EQ(tail->open_readers(), static_cast<std::size_t>(c.readers));
    // The unended case waits out its limit; the others end well before theirs.
    auto limit = c.ended ? std::chrono::milliseconds(30s) : std::chrono::milliseconds(200);
    bool ended = rt.block_on([](SharedStderrTail tail, Readers* readers, int n,
                                std::chrono::milliseconds limit) -> async::awaitable<bool> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto ender = async::spawn(ex, end_readers_later(tail, readers, n));
      bool ended = co_await tail->wait_for_readers(limit);
      co_await ender.join();
      co_return ended;
    }(tail, &readers, c.dropped_later, limit));
    EXPECT_EQ(ended, c.ended);
    readers.clear();
    EXPECT_EQ(tail->open_readers(), 0u);
  }
}

}  // namespace stderr_tail_t
}  // namespace
}  // namespace korvel::agent
