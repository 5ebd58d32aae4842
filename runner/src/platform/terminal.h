// The controlling terminal as the full-screen UI needs it: raw input mode, the
// window size, what the user types, resize and stop signals as something a
// loop waits on, waiting on several of them, and giving the terminal back on
// every way out, including a crash.
//
// A Linux terminal sends bytes, which the UI decodes itself; the Windows
// console hands over input records (keys with their virtual-key codes,
// buffer resizes, focus changes), which reach the UI as they are.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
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
// On Windows: the console input's line input, echo and processed input off
// and window input on (resizes arrive as records); standard output's mode
// with virtual-terminal processing on where the console has it. Both
// handles' modes are kept and put back.
Status enable_raw_mode(int fd);
// Puts back the mode enable_raw_mode found. Nothing to do when raw mode is off.
Status disable_raw_mode();

// Whether the terminal on `out_fd` takes virtual-terminal sequences. A Linux
// terminal always does; a Windows console when it accepts
// ENABLE_VIRTUAL_TERMINAL_PROCESSING, asked once per process.
bool accepts_vt_sequences(int out_fd);
// Whether escape sequences written to `fd` as they stand (colour in a
// warning) act on the terminal: on Linux when it is one; on Windows when it is
// a console whose output already has virtual-terminal processing on.
bool sequences_reach_terminal(int fd);
// A legacy console's stand-in for the alternate screen: a new console screen
// buffer made the active one (on), standard output's made active again
// (off). Nothing to do where the terminal takes sequences.
Status legacy_alternate_screen(bool on);
// A legacy console's cursor made visible.
Status show_legacy_cursor();

// The window size of the terminal on `fd` (TIOCGWINSZ; on Windows the
// console window of the screen buffer).
Result<TerminalSize> terminal_size(int fd);

// Writes every byte, retrying short writes and EINTR. On a Windows console
// the UTF-8 text is written as UTF-16 through the console (the C runtime's
// byte writes would pass it through a code page).
Status write_all(int fd, std::string_view bytes);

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

// The file that swallows what is written to it ("/dev/null", "NUL").
std::string null_device_path();

// Points standard error (descriptor 2) at `path` (appended, created 0600; on
// Windows readable by this user alone),
// so that nothing another part of the program prints can garble a full-screen
// UI. restore_stderr() and the crash path put the original back.
Status redirect_stderr(const std::string& path);
void restore_stderr();

// Stops this process the way a job-control stop does (SIGSTOP); returns once
// it is continued.
void stop_self();

// What a loop waits on: a descriptor on Linux, a waitable handle on Windows.
using WaitHandle = std::intptr_t;

// Bits of ConsoleKey::control_state, as the Windows console reports them.
namespace console_state {
inline constexpr std::uint32_t kRightAlt = 0x0001;
inline constexpr std::uint32_t kLeftAlt = 0x0002;
inline constexpr std::uint32_t kRightCtrl = 0x0004;
inline constexpr std::uint32_t kLeftCtrl = 0x0008;
inline constexpr std::uint32_t kShift = 0x0010;
inline constexpr std::uint32_t kNumLock = 0x0020;
inline constexpr std::uint32_t kScrollLock = 0x0040;
inline constexpr std::uint32_t kCapsLock = 0x0080;
inline constexpr std::uint32_t kEnhancedKey = 0x0100;
}  // namespace console_state

// One key record of the Windows console (its KEY_EVENT_RECORD).
struct ConsoleKey {
  bool key_down = true;
  std::uint16_t repeat_count = 1;
  std::uint16_t virtual_key = 0;  // 0: the record carries text alone
  std::uint16_t scan_code = 0;
  char16_t unit = 0;  // one UTF-16 code unit of the text the key typed; 0 for none
  std::uint32_t control_state = 0;
  bool operator==(const ConsoleKey&) const = default;
};
// The console's screen buffer changed size; the window's size is read anew.
struct ConsoleResized {
  bool operator==(const ConsoleResized&) const = default;
};
struct ConsoleFocus {
  bool gained = false;
  bool operator==(const ConsoleFocus&) const = default;
};
using ConsoleRecord = std::variant<ConsoleKey, ConsoleResized, ConsoleFocus>;

// What one read of the terminal gave: a terminal's bytes (Linux) or the
// console's input records (Windows).
struct TerminalRead {
  std::string bytes;
  std::vector<ConsoleRecord> records;
};

// The terminal's input side. On Windows a thread of its own waits in
// ReadConsoleInputW and queues what it reads: a console may hand over its
// input only to a read that is waiting (wine's does, and keeps its terminal
// line-buffered until one is), so readiness cannot be asked of the console
// handle itself. Ending the object ends that thread.
class TerminalInput {
 public:
  static Result<std::unique_ptr<TerminalInput>> open(int fd);
  virtual ~TerminalInput() = default;
  // Ready (for wait_readable) while something is there to read or the input
  // has ended.
  virtual WaitHandle wait_handle() const = 0;
  // What arrived, without waiting (empty when nothing did); an error once
  // the input has ended ("end of input") or failed.
  virtual Result<TerminalRead> read() = 0;
};

// SIGWINCH, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGTSTP and SIGCONT, caught from
// construction to destruction and made readable on a descriptor. On Windows
// the console's control events: Ctrl+Break, closing the console, logoff and
// shutdown stop the UI; Ctrl+C, which a console in raw mode should hand over
// as a key, is put back into the input as that key when the console raised
// it as an event all the same.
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

  // Ready when a signal came in since the last take().
  WaitHandle wait_handle() const { return handle_; }
  Caught take();

 private:
  explicit TerminalSignals(WaitHandle handle) : handle_(handle) {}
  WaitHandle handle_ = -1;
};

// Something other threads make ready to wake a waiting loop.
class LoopWake {
 public:
  static Result<LoopWake> create();
  LoopWake(LoopWake&&) noexcept;
  LoopWake& operator=(LoopWake&&) = delete;
  ~LoopWake();
  WaitHandle wait_handle() const { return handle_; }
  // Thread-safe; never blocks.
  void wake() const;
  // Makes it not ready again.
  void drain() const;

 private:
  explicit LoopWake(WaitHandle handle) : handle_(handle) {}
  WaitHandle handle_ = -1;
};

// Waits until at least one handle is ready (on Linux a descriptor readable,
// hung up or failed; on Windows a handle signalled) or the time-out passes;
// without a time-out it waits until one is. Returns one flag per handle. A
// signal that interrupts the wait (EINTR) is a wake-up with nothing ready.
Result<std::vector<bool>> wait_readable(std::span<const WaitHandle> handles,
                                        std::optional<std::chrono::milliseconds> timeout);

// The stop signal's name ("SIGTERM"; on Windows the console event's, as
// "Ctrl+Break"), for messages.
std::string signal_text(int signal);

}  // namespace korvel::platform
