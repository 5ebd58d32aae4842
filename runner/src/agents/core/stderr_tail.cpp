#include "agents/core/stderr_tail.h"

#include <limits>

#include "util/async/clock.h"
#include "util/async/timeout.h"
#include "util/text.h"

namespace korvel::agent {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string strip_escape_sequences(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < line.size() && !is_ascii_letter(line[j])) ++j;
      if (j == line.size()) break;  // unterminated: drop the rest
      i = j + 1;
      continue;
    }
    out.push_back(line[i]);
    ++i;
  }
  return out;
}

// True when the character that ends just before `pos` is white space.
bool white_space_before(std::string_view text, std::size_t pos) {
  std::size_t start = pos;
  while (start > 0) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  auto d = util::decode_utf8_at(text, start);
  return d.valid && start + d.length == pos && util::is_white_space(d.code_point);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::optional<std::string> clean_stderr_line(std::string_view raw) {
  std::string line = strip_escape_sequences(raw);
  if (auto at = line.find("mcp_server="); at != std::string::npos) {
    if (at == 0) {
      line.clear();
    } else if (white_space_before(line, at)) {
      line.resize(at);
    }
  }
  line.resize(util::trim_end(line).size());
  if (line.empty() || starts_with(line, "Original token count:") ||
      starts_with(line, "Wall time:") || line == "Output:") {
    return std::nullopt;
  }
  if (auto z = line.find("Z "); z != std::string::npos) {
    std::string_view rest = util::trim_start(std::string_view(line).substr(z + 2));
    for (std::string_view level : {"INFO ", "WARN ", "DEBUG ", "TRACE "}) {
      if (starts_with(rest, level)) return std::nullopt;
    }
  }
  return line;
}

StderrTail new_stderr_tail(std::size_t max_lines) {
  StderrTail tail;
  tail.max_lines = max_lines == 0 ? 1 : max_lines;
  return tail;
}

SharedStderrTail new_shared_stderr_tail(std::size_t max_lines) {
  return std::make_shared<StderrTailCell>(new_stderr_tail(max_lines));
}

async::awaitable<bool> StderrTailCell::wait_for_readers(std::chrono::milliseconds limit) {
  async::Clock& clock = async::RealClock::instance();
  const async::TimePoint deadline = clock.now() + limit;
  for (;;) {
    // Listening before the check: a reader that ends in between still wakes us.
    async::NotifyListener ended = closed_.listen();
    if (open_.load() == 0) co_return true;
    if (!co_await async::with_deadline(ended.wait(), deadline, clock)) co_return open_.load() == 0;
  }
}

StderrTailReader::StderrTailReader(SharedStderrTail tail) : tail_(std::move(tail)) {
  if (tail_) ++tail_->open_;
}

StderrTailReader::~StderrTailReader() {
  if (!tail_) return;
  --tail_->open_;
  tail_->closed_.notify_waiters();
}

void push_stderr_tail(StderrTail& tail, std::string_view raw) {
  auto cleaned = clean_stderr_line(raw);
  if (!cleaned) {
    if (tail.filtered_line_count != std::numeric_limits<std::uint64_t>::max())
      ++tail.filtered_line_count;
    return;
  }
  std::string line = std::move(*cleaned);
  if (line.size() > kStderrLineMaxBytes) {
    util::truncate_at_char_boundary(line, kStderrLineMaxBytes);
    line += "\u2026";
  }
  while (tail.lines.size() >= tail.max_lines) tail.lines.pop_front();
  tail.lines.push_back(std::move(line));
}

}  // namespace korvel::agent
