/*
 * Drives a terminal on Linux: switches raw mode on and off, moves bytes, and turns signals and
 * wake-ups into descriptors that wait_readable can poll. Two sets of globals carry state into
 * signal handlers: g_term holds what a crash must put back, and the g_signal_pipe_write group
 * holds what the caught signals reported. Ordinary code fills g_term under the mutex and raises a
 * flag last, and the crash handlers test that flag first. A caught signal sets its own flag, then
 * writes a byte to the pipe, so the loop wakes from poll and collects the flags with take().
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "platform/os_error.h"
#include "platform/terminal.h"
#include "platform/terminal_impl.h"

namespace korvel::platform {
namespace {

// The state the crash path reads from a signal handler: written under
// g_term_mutex by ordinary code, read without locks (plain loads of data that
// is complete before the flag that publishes it is set).
struct SavedTerminal {
  // Guards in_fd and original: they mean something only while this is true.
  std::atomic<bool> raw{false};
  int in_fd = -1;
  termios original{};
  std::atomic<bool> have_restore{false};
  int out_fd = -1;
  char restore_bytes[128] = {};
  std::size_t restore_len = 0;
};
SavedTerminal g_term;
std::mutex g_term_mutex;
std::terminate_handler g_previous_terminate = nullptr;

}  // namespace

// Only async-signal-safe calls: write and tcsetattr.
void detail::restore_terminal_display_and_mode() {
  // The display goes first and the input mode last. A write error other than EINTR only ends the
  // loop, so a dead output still leaves the mode to be put back.
  if (g_term.have_restore.load()) {
    std::size_t done = 0;
    while (done < g_term.restore_len) {
      const ssize_t n =
          ::write(g_term.out_fd, g_term.restore_bytes + done, g_term.restore_len - done);
      // A write may take only part: if 5 of 12 bytes go out, the next round starts at offset 5
      // with 7 left.
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
  }
  if (g_term.raw.load()) ::tcsetattr(g_term.in_fd, TCSAFLUSH, &g_term.original);
}

namespace {

void on_fatal_signal(int sig) {
  const int saved = errno;
  run_terminal_crash_restore();
  errno = saved;
  // SA_RESETHAND put the default action back: raising again ends the process
  // the way the signal would have.
  ::raise(sig);
}

// Both the previous handler and std::abort normally end in SIGABRT, so on_fatal_signal then calls
// run_terminal_crash_restore a second time.
void on_terminate() {
  run_terminal_crash_restore();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

void detail::install_terminal_crash_path() {
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  // SA_NODEFER keeps the signal unblocked inside its own handler, so the raise there acts at once
  // instead of staying pending until the handler returns.
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(sig, &sa, nullptr);
  // A second call would store on_terminate as its own predecessor, and it would then call itself
  // without end.
  g_previous_terminate = std::set_terminate(on_terminate);
}

namespace {

// The write end of the signal pipe, for the handler.
std::atomic<int> g_signal_pipe_write{-1};
std::atomic<bool> g_resized{false};
// The latest stop signal not yet taken, 0 for none: SIGTERM followed by SIGINT before a take()
// reports only SIGINT.
std::atomic<int> g_stop_signal{0};
std::atomic<bool> g_suspend{false};
std::atomic<bool> g_resumed{false};
constexpr int kCaughtSignals[] = {SIGWINCH, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGCONT};
// Matched to kCaughtSignals by index: the destructor puts back entry i for signal i.
struct sigaction g_previous_actions[std::size(kCaughtSignals)];

void on_terminal_signal(int sig) {
  const int saved = errno;
  if (sig == SIGWINCH) {
    g_resized.store(true);
  } else if (sig == SIGTSTP) {
    g_suspend.store(true);
  } else if (sig == SIGCONT) {
    g_resumed.store(true);
  } else {
    g_stop_signal.store(sig);
  }
  // The flag is already set here, so whoever the byte wakes finds it. The pipe does not block:
  // when it is full the write fails, and the bytes already in it still wake the reader.
  const int fd = g_signal_pipe_write.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

Status enable_raw_mode(int fd) {
  std::lock_guard lock(g_term_mutex);
  // Already raw: reading the mode again would save the raw settings as the original ones.
  if (g_term.raw.load()) return {};
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return last_os_error().context("reading the terminal mode");
  const termios original = t;
  // With ICRNL off Enter arrives as 13, not 10, and with IXON off Ctrl+S and Ctrl+Q arrive as
  // bytes. ISIG off below does the same for Ctrl+C and Ctrl+Z. Output flags stay as they were.
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | BRKINT | ISTRIP | INPCK);
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  t.c_cflag |= CS8;
  // A blocking read returns as soon as one byte is there, with no timer.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSAFLUSH, &t) != 0)
    return last_os_error().context("switching the terminal to raw mode");
  // The flag goes up last, so a crash before that skips the mode instead of using a half-copied
  // one.
  g_term.in_fd = fd;
  g_term.original = original;
  g_term.raw.store(true);
  return {};
}

Status disable_raw_mode() {
  std::lock_guard lock(g_term_mutex);
  if (!g_term.raw.load()) return {};
  // On failure raw stays true, so a later call or the crash path tries again.
  if (::tcsetattr(g_term.in_fd, TCSAFLUSH, &g_term.original) != 0) {
    return last_os_error().context("switching raw mode off");
  }
  g_term.raw.store(false);
  return {};
}

Result<TerminalSize> terminal_size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0)
    return last_os_error().context("reading the terminal size");
  return TerminalSize{ws.ws_col, ws.ws_row};
}

Result<std::size_t> detail::write_some(int fd, std::string_view bytes) {
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno == EINTR) return std::size_t{0};
  if (errno == EAGAIN) {
    // A full non-blocking terminal is given up to a second to drain. The result is 0 whether or
    // not it did, and the caller tries again.
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 1000);
    return std::size_t{0};
  }
  return last_os_error().context("writing to the terminal");
}

namespace {

// Reads what is available now (at most `max` bytes); empty at end of input is
// reported as an error "end of input".
Result<std::string> read_some(int fd, std::size_t max) {
  std::string out(max, '\0');
  while (true) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n < 0 && errno == EINTR) continue;
    // Nothing to read yet is an empty success, distinct from the end of input below.
    if (n < 0 && errno == EAGAIN) return std::string{};
    if (n < 0) return last_os_error().context("reading from the terminal");
    if (n == 0) return Error("end of input");
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
}

// The terminal's bytes, read from its descriptor as they come.
class FdInput final : public TerminalInput {
 public:
  explicit FdInput(int fd) : fd_(fd) {}
  WaitHandle wait_handle() const override { return fd_; }
  Result<TerminalRead> read() override {
    auto bytes = read_some(fd_, 4096);
    if (!bytes) return bytes.error();
    TerminalRead got;
    got.bytes = std::move(*bytes);
    return got;
  }

 private:
  // Borrowed: it is not closed here.
  int fd_;
};

}  // namespace

Result<std::unique_ptr<TerminalInput>> TerminalInput::open(int fd) {
  return std::unique_ptr<TerminalInput>(std::make_unique<FdInput>(fd));
}

// The Windows half tells consoles apart here. On this side sequences are taken as accepted, and
// the two legacy calls succeed without doing anything.
bool accepts_vt_sequences(int) { return true; }
bool sequences_reach_terminal(int fd) { return is_terminal(fd); }
std::string null_device_path() { return "/dev/null"; }
Status legacy_alternate_screen(bool) { return {}; }
Status show_legacy_cursor() { return {}; }

void detail::keep_crash_restore(int out_fd, std::string_view restore_bytes) {
  std::lock_guard lock(g_term_mutex);
  // Lowered while the bytes change, so a crash in between skips them instead of writing a mix of
  // old and new.
  g_term.have_restore.store(false);
  g_term.out_fd = out_fd;
  g_term.restore_len = std::min(restore_bytes.size(), sizeof g_term.restore_bytes);
  ::memcpy(g_term.restore_bytes, restore_bytes.data(), g_term.restore_len);
  g_term.have_restore.store(true);
}

Result<int> detail::open_stderr_file(const std::string& path) {
  // The mode 0600 applies only when the file is created; an existing file keeps its own.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return last_os_error().context("opening " + path);
  return fd;
}

Result<int> detail::duplicate_stderr() {
  // The copy gets the lowest free number from 3 up, so it can't land on a closed standard
  // descriptor.
  const int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (saved < 0) return last_os_error().context("keeping standard error");
  return saved;
}

Status detail::redirect_stderr_to(int fd) {
  if (::dup2(fd, 2) < 0) return last_os_error().context("redirecting standard error");
  return {};
}

void detail::point_stderr_at(int fd) { ::dup2(fd, 2); }

void detail::close_descriptor(int fd) { ::close(fd); }

// SIGSTOP can't be caught, so it stops the process even while SIGTSTP has a handler. Execution
// goes on after SIGCONT, which sets g_resumed if that handler is installed.
void stop_self() { ::kill(::getpid(), SIGSTOP); }

Result<TerminalSignals> TerminalSignals::install() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    return last_os_error().context("creating the signal pipe");
  if (g_signal_pipe_write.exchange(fds[1]) >= 0) {
    ::close(fds[0]);
    ::close(g_signal_pipe_write.exchange(-1));
    return Error("terminal signals are already caught");
  }
  // Cleared before the handlers go in, so nothing left from an earlier install is reported and no
  // new signal is lost.
  g_resized.store(false);
  g_stop_signal.store(0);
  g_suspend.store(false);
  g_resumed.store(false);
  struct sigaction sa {};
  sa.sa_handler = on_terminal_signal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART resumes interrupted reads and writes, but poll still returns EINTR, which
  // wait_readable handles.
  sa.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kCaughtSignals); ++i) {
    ::sigaction(kCaughtSignals[i], &sa, &g_previous_actions[i]);
  }
  return TerminalSignals(fds[0]);
}

TerminalSignals::~TerminalSignals() {
  if (handle_ < 0) return;
  // The old actions return before the pipe closes; otherwise a handler could write to a closed or
  // reused descriptor.
  for (std::size_t i = 0; i < std::size(kCaughtSignals); ++i) {
    ::sigaction(kCaughtSignals[i], &g_previous_actions[i], nullptr);
  }
  ::close(g_signal_pipe_write.exchange(-1));
  ::close(static_cast<int>(handle_));
}

TerminalSignals::Caught TerminalSignals::take() {
  char sink[64];
  // Emptied before the flags are read: a signal landing in between leaves its byte, so the next
  // wait wakes again. The other order could swallow the byte and leave the flag unseen.
  while (::read(static_cast<int>(handle_), sink, sizeof sink) > 0) {
  }
  Caught c;
  c.resized = g_resized.exchange(false);
  c.suspend = g_suspend.exchange(false);
  c.resumed = g_resumed.exchange(false);
  if (const int s = g_stop_signal.exchange(0); s != 0) c.stop = s;
  return c;
}

Result<LoopWake> LoopWake::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return last_os_error().context("creating an eventfd");
  return LoopWake(fd);
}

void detail::close_wait_handle(WaitHandle handle) { ::close(static_cast<int>(handle)); }

void LoopWake::wake() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(static_cast<int>(handle_), &one, sizeof one);
}

// One read sets the counter back to 0, so three wakes end in a single drain. With no wake pending
// it returns at once.
void LoopWake::drain() const {
  std::uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(static_cast<int>(handle_), &v, sizeof v);
}

Result<std::vector<bool>> wait_readable(std::span<const WaitHandle> fds,
                                        std::optional<std::chrono::milliseconds> timeout) {
  std::vector<pollfd> p;
  for (WaitHandle fd : fds) p.push_back(pollfd{static_cast<int>(fd), POLLIN, 0});
  // No timeout waits without limit. A negative one, such as -5, becomes 0, since poll would take
  // it as no limit.
  const int ms = timeout ? static_cast<int>(std::max<std::int64_t>(0, timeout->count())) : -1;
  const int n = ::poll(p.data(), p.size(), ms);
  std::vector<bool> out(fds.size(), false);
  if (n < 0) {
    // A signal cut the wait short: nothing is marked ready, and the signal pipe's byte shows at
    // the next wait.
    if (errno == EINTR) return out;
    return last_os_error().context("waiting for terminal input");
  }
  // A hang-up or error counts as readable, so the caller's read meets it instead of waiting on.
  for (std::size_t i = 0; i < p.size(); ++i)
    out[i] = (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  return out;
}

// The named ones are the four that on_terminal_signal stores as a stop.
std::string signal_text(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    default:
      return "signal " + std::to_string(signal);
  }
}

}  // namespace korvel::platform
