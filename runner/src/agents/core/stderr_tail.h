// The last, cleaned lines an agent wrote to standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/async/mutex.h"

namespace korvel::agent {

inline constexpr std::size_t kStderrTailLines = 30;
inline constexpr std::size_t kStderrLineMaxBytes = 512;

struct StderrTail {
  std::deque<std::string> lines;  // oldest first
  std::size_t max_lines = 1;
  std::uint64_t filtered_line_count = 0;  // saturating
};

using SharedStderrTail = std::shared_ptr<async::Mutex<StderrTail>>;

StderrTail new_stderr_tail(std::size_t max_lines);
SharedStderrTail new_shared_stderr_tail(std::size_t max_lines = kStderrTailLines);
void push_stderr_tail(StderrTail& tail, std::string_view line);
// The line without colour codes and known noise; nothing when it is noise.
std::optional<std::string> clean_stderr_line(std::string_view line);

}  // namespace korvel::agent
