// The terminal's shared part: the crash path's once, standard error kept and
// given back, the loop that writes every byte, the wait handles' ownership.
// Each half makes the system's calls (terminal_impl.h).
#include "platform/terminal.h"

#include <atomic>
#include <mutex>

#include "platform/terminal_impl.h"

namespace korvel::platform {
namespace {

std::once_flag g_crash_path_once;
std::mutex g_stderr_mutex;
// The descriptor of standard error as found before the first redirection;
// -1 while it is not redirected. Read without the lock by the crash path.
std::atomic<int> g_saved_stderr{-1};

// Puts the kept standard error back; safe from the crash path.
void put_back_stderr() {
  const int saved = g_saved_stderr.load();
  if (saved >= 0) detail::point_stderr_at(saved);
}

}  // namespace

void set_terminal_crash_restore(int out_fd, std::string_view restore_bytes) {
  detail::keep_crash_restore(out_fd, restore_bytes);
  std::call_once(g_crash_path_once, detail::install_terminal_crash_path);
}

void run_terminal_crash_restore() {
  detail::restore_terminal_display_and_mode();
  put_back_stderr();
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    TRY_ASSIGN(std::size_t n, detail::write_some(fd, bytes));
    bytes.remove_prefix(n);
  }
  return ok_status();
}

Status redirect_stderr(const std::string& path) {
  TRY_ASSIGN(int fd, detail::open_stderr_file(path));
  std::lock_guard lock(g_stderr_mutex);
  if (g_saved_stderr.load() < 0) {
    Result<int> saved = detail::duplicate_stderr();
    if (!saved) {
      detail::close_descriptor(fd);
      return saved.error();
    }
    g_saved_stderr.store(*saved);
  }
  Status pointed = detail::redirect_stderr_to(fd);
  detail::close_descriptor(fd);
  return pointed;
}

void restore_stderr() {
  std::lock_guard lock(g_stderr_mutex);
  const int saved = g_saved_stderr.exchange(-1);
  if (saved < 0) return;
  detail::point_stderr_at(saved);
  detail::close_descriptor(saved);
}

TerminalSignals::TerminalSignals(TerminalSignals&& o) noexcept : handle_(o.handle_) {
  o.handle_ = -1;
}

LoopWake::LoopWake(LoopWake&& o) noexcept : handle_(o.handle_) { o.handle_ = -1; }

LoopWake::~LoopWake() {
  if (handle_ != -1) detail::close_wait_handle(handle_);
}

}  // namespace korvel::platform
