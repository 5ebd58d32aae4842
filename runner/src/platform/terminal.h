// The controlling terminal as the full-screen UI needs it: raw input mode, the
// window size, resize and stop signals as a readable descriptor, waiting on
// several descriptors, and giving the terminal back on every way out,
// including a crash.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace korvel::platform {

struct TerminalSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const TerminalSize&) const = default;
};

// The standard streams' descriptors, the same numbers on every system.
inline constexpr int kStdinFd = 0;
inline constexpr int kStdoutFd = 1;
inline constexpr int kStderrFd = 2;

// True when `fd` is a terminal.
bool is_terminal(int fd);

// Raw input on `fd`: ICANON, ECHO, ISIG and IEXTEN off (so Ctrl+C and Ctrl+Z
// arrive as keys), IXON and ICRNL off (Ctrl+S, Ctrl+Q and Enter arrive as
// typed), output post-processing kept so that a stray "\n" written by anyone
// still returns the carriage. The mode found first is kept for
// disable_raw_mode and the crash restore; enabling twice keeps the first.
Status enable_raw_mode(int fd);
// Puts back the mode enable_raw_mode found. Nothing to do when raw mode is off.
Status disable_raw_mode();

// The window size of the terminal on `fd` (TIOCGWINSZ).
Result<TerminalSize> terminal_size(int fd);

// Writes every byte, retrying short writes and EINTR.
Status write_all(int fd, std::string_view bytes);
// Reads what is available now (at most `max` bytes); empty at end of input is
// reported as an error "end of input".
Result<std::string> read_some(int fd, std::size_t max = 4096);

// Sets the bytes that put the terminal's display modes back (leave the
// alternate screen, paste and focus reporting off, cursor shown) and the
// descriptor to write them to, and installs, once per process, the crash
// path: a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) or
// std::terminate first writes those bytes and puts back the input mode, then
// carries on as it would have (the previous terminate handler, the signal's
// default action), so the crash report lands on the normal screen. The path
// stays installed after the UI ends; restoring a terminal in normal modes
// again is harmless.
void set_terminal_crash_restore(int out_fd, std::string_view restore_bytes);
// Runs the crash path's restore now (display bytes, then input mode).
void run_terminal_crash_restore();

// Points standard error (descriptor 2) at `path` (appended, created 0600),
// so that nothing another part of the program prints can garble a full-screen
// UI. restore_stderr() and the crash path put the original back.
Status redirect_stderr(const std::string& path);
void restore_stderr();

// Stops this process the way a job-control stop does (SIGSTOP); returns once
// it is continued.
void stop_self();

// SIGWINCH, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGTSTP and SIGCONT, caught from
// construction to destruction and made readable on a descriptor.
class TerminalSignals {
 public:
  struct Caught {
    bool resized = false;
    bool suspend = false;     // SIGTSTP: give the terminal back, then stop
    bool resumed = false;     // SIGCONT: take the terminal again, redraw all
    std::optional<int> stop;  // the stop signal's number (SIGTERM, SIGHUP, SIGINT, SIGQUIT)
  };
  static Result<TerminalSignals> install();
  TerminalSignals(TerminalSignals&&) noexcept;
  TerminalSignals& operator=(TerminalSignals&&) = delete;
  ~TerminalSignals();

  // Readable when a signal came in since the last take().
  int fd() const { return read_fd_; }
  Caught take();

 private:
  TerminalSignals(int read_fd) : read_fd_(read_fd) {}
  int read_fd_ = -1;
};

// A descriptor other threads make readable to wake a waiting loop.
class WakeFd {
 public:
  static Result<WakeFd> create();
  WakeFd(WakeFd&&) noexcept;
  WakeFd& operator=(WakeFd&&) = delete;
  ~WakeFd();
  int fd() const { return fd_; }
  // Thread-safe; never blocks.
  void wake() const;
  // Makes it unreadable again.
  void drain() const;

 private:
  explicit WakeFd(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Waits until at least one descriptor is readable (or has hung up) or the
// time-out passes; none waits without bound. Returns one flag per descriptor.
// EINTR is a wake-up with no descriptor ready.
Result<std::vector<bool>> wait_readable(std::span<const int> fds,
                                        std::optional<std::chrono::milliseconds> timeout);

// The stop signal's name ("SIGTERM"), for messages.
std::string signal_text(int signal);

}  // namespace korvel::platform
