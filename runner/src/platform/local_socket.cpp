// The parts of the local socket that every operating system shares: the line
// limit's and the read budget's errors, and the budget itself.
#include "platform/local_socket.h"

namespace korvel::platform {
namespace {

constexpr std::string_view kLineTooLongPrefix = "line longer than ";
constexpr std::string_view kReadBudgetSpent = "no room left for buffered request bytes";

}  // namespace

Error line_too_long_error(size_t max_line) {
  return Error::format("{}{} bytes", kLineTooLongPrefix, max_line);
}

bool is_line_too_long(const Error& error) {
  return error.message().starts_with(kLineTooLongPrefix);
}

Error read_budget_spent_error() { return Error(std::string(kReadBudgetSpent)); }

bool is_read_budget_spent(const Error& error) { return error.message() == kReadBudgetSpent; }

bool ReadBudget::acquire(size_t n) {
  size_t now = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ || now > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

void ReadBudget::release(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

}  // namespace korvel::platform
