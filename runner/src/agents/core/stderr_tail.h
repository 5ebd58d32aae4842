// The last, cleaned lines an agent wrote to standard error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/async/mutex.h"
#include "util/async/notify.h"

namespace korvel::agent {

inline constexpr std::size_t kStderrTailLines = 30;
inline constexpr std::size_t kStderrLineMaxBytes = 512;

struct StderrTail {
  std::deque<std::string> lines;  // oldest first
  std::size_t max_lines = 1;
  std::uint64_t filtered_line_count = 0;  // saturating
};

// The tail with a count of the readers still feeding it. A failure report
// reads the tail as soon as the agent's output ends, while the reader of its
// standard error (another task, maybe on another thread) may still hold the
// last lines, the ones that say why; the count lets the report wait for them.
class StderrTailCell : public async::Mutex<StderrTail> {
 public:
  explicit StderrTailCell(StderrTail tail) : async::Mutex<StderrTail>(std::move(tail)) {}

  // Waits until no reader is open, at most `limit` of real time (a pipe that a
  // leftover grandchild keeps open must not hold the report up). True when
  // every reader had ended.
  async::awaitable<bool> wait_for_readers(std::chrono::milliseconds limit);
  std::size_t open_readers() const { return open_.load(); }

 private:
  friend class StderrTailReader;
  std::atomic<std::size_t> open_{0};
  async::Notify closed_;
};

using SharedStderrTail = std::shared_ptr<StderrTailCell>;

// Marks one process's standard error as being read into a tail, from when the
// process starts until this is dropped (at the end of the reader, or with its
// frame when the reader never ran).
class StderrTailReader {
 public:
  explicit StderrTailReader(SharedStderrTail tail);
  StderrTailReader(StderrTailReader&& o) noexcept : tail_(std::move(o.tail_)) {}
  StderrTailReader& operator=(StderrTailReader&&) = delete;
  StderrTailReader(const StderrTailReader&) = delete;
  ~StderrTailReader();
  const SharedStderrTail& tail() const { return tail_; }

 private:
  SharedStderrTail tail_;
};

StderrTail new_stderr_tail(std::size_t max_lines);
SharedStderrTail new_shared_stderr_tail(std::size_t max_lines = kStderrTailLines);
void push_stderr_tail(StderrTail& tail, std::string_view line);
// The line without colour codes and known noise; nothing when it is noise.
std::optional<std::string> clean_stderr_line(std::string_view line);

}  // namespace korvel::agent
