#include "agents/core/stderr_tail.h"

#include <gtest/gtest.h>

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

}  // namespace stderr_tail_t
}  // namespace
}  // namespace korvel::agent
