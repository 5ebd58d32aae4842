#include <fcntl.h>
#include <io.h>
#include <signal.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "platform/terminal.h"
#include "platform/terminal_impl.h"
#include "platform/win_util.h"

namespace korvel::platform {
namespace {

HANDLE handle_of(int fd) {
  switch (fd) {
    case kStdinFd:
      return ::GetStdHandle(STD_INPUT_HANDLE);
    case kStdoutFd:
      return ::GetStdHandle(STD_OUTPUT_HANDLE);
    case kStderrFd:
      return ::GetStdHandle(STD_ERROR_HANDLE);
    default:
      return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  }
}

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

// UTF-8 to UTF-16; an ill-formed sequence becomes U+FFFD.
std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The console as the UI found it, for disable_raw_mode and the crash path.
// Written under g_console_mutex; the crash path reads it without the lock
// (plain loads of data complete before the flag that publishes it is set).
struct SavedConsole {
  std::atomic<bool> raw{false};
  HANDLE in = nullptr;
  DWORD in_mode = 0;
  HANDLE out = nullptr;
  bool out_mode_kept = false;
  DWORD out_mode = 0;
  // -1 not asked yet, 0 a legacy console, 1 one that takes sequences.
  std::atomic<int> vt{-1};
  HANDLE legacy_buffer = nullptr;
  std::atomic<bool> have_restore{false};
  HANDLE restore_out = nullptr;
  std::wstring restore_text;
};
SavedConsole g_console;
std::mutex g_console_mutex;
std::terminate_handler g_previous_terminate = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;
using SignalHandler = void (*)(int);
SignalHandler g_previous_abort = nullptr;

// Where the write that starts at `from` ends. A console parses the escape
// sequences of each write on its own (wine's drew garbage for a sequence cut
// in two), so a long text is cut before an ESC, and never inside a
// surrogate pair.
std::size_t write_end(const std::wstring& text, std::size_t from) {
  constexpr std::size_t kMaxWrite = 16384;
  if (text.size() - from <= kMaxWrite) return text.size();
  const std::size_t limit = from + kMaxWrite;
  const std::size_t esc = text.rfind(L'\x1b', limit);
  if (esc != std::wstring::npos && esc > from) return esc;
  if (text[limit] >= 0xDC00 && text[limit] <= 0xDFFF) return limit - 1;
  return limit;
}

// Writes all of `text`; false when the console took nothing.
bool write_console_text(HANDLE out, const std::wstring& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(write_end(text, done) - done);
    if (!::WriteConsoleW(out, text.data() + done, chunk, &written, nullptr) || written == 0)
      return false;
    done += written;
  }
  return true;
}

}  // namespace

void detail::restore_terminal_display_and_mode() {
  if (g_console.have_restore.load())
    write_console_text(g_console.restore_out, g_console.restore_text);
  if (g_console.raw.load()) {
    ::SetConsoleMode(g_console.in, g_console.in_mode);
    if (g_console.out_mode_kept) ::SetConsoleMode(g_console.out, g_console.out_mode);
  }
}

namespace {

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
  run_terminal_crash_restore();
  if (g_previous_filter != nullptr) return g_previous_filter(info);
  return EXCEPTION_CONTINUE_SEARCH;
}

void on_terminate() {
  run_terminal_crash_restore();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

void on_abort_signal(int sig) {
  run_terminal_crash_restore();
  if (g_previous_abort != nullptr && g_previous_abort != SIG_DFL && g_previous_abort != SIG_IGN &&
      g_previous_abort != SIG_ERR) {
    g_previous_abort(sig);
    return;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void detail::install_terminal_crash_path() {
  g_previous_filter = ::SetUnhandledExceptionFilter(on_unhandled_exception);
  g_previous_terminate = std::set_terminate(on_terminate);
  g_previous_abort = ::signal(SIGABRT, on_abort_signal);
}

namespace {

// Asks once whether standard output takes virtual-terminal sequences: a
// console that refuses the mode is a legacy one.
bool probe_vt(HANDLE out) {
  DWORD mode = 0;
  if (!::GetConsoleMode(out, &mode)) return true;  // not a console: bytes pass as they are
  if (!::SetConsoleMode(out, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
    return false;
  ::SetConsoleMode(out, mode);
  return true;
}

// A Ctrl+C the console raised as an event although processed input is off
// (wine's console does): handed to the UI as the key it is.
void put_back_ctrl_c() {
  INPUT_RECORD keys[2]{};
  for (int i = 0; i < 2; ++i) {
    keys[i].EventType = KEY_EVENT;
    KEY_EVENT_RECORD& k = keys[i].Event.KeyEvent;
    k.bKeyDown = i == 0;
    k.wRepeatCount = 1;
    k.wVirtualKeyCode = 'C';
    k.uChar.UnicodeChar = 0x03;
    k.dwControlKeyState = LEFT_CTRL_PRESSED;
  }
  DWORD written = 0;
  ::WriteConsoleInputW(g_console.in, keys, 2, &written);
}

// The console's control events for TerminalSignals. The stop is kept as its
// event type plus one, so that 0 means none.
HANDLE g_signal_event = nullptr;
HANDLE g_signals_done = nullptr;
std::atomic<bool> g_signals_installed{false};
std::atomic<int> g_stop_event{0};

BOOL WINAPI on_tui_console_event(DWORD type) {
  if (type == CTRL_C_EVENT && g_console.raw.load()) {
    put_back_ctrl_c();
    return TRUE;
  }
  g_stop_event.store(static_cast<int>(type) + 1);
  if (g_signal_event != nullptr) ::SetEvent(g_signal_event);
  // Closing the console, logoff and shutdown end the process once the
  // handler returns: give the loop a moment to put the console back first.
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    if (g_signals_done != nullptr) ::WaitForSingleObject(g_signals_done, 2000);
  }
  return TRUE;
}

// What the reader thread and the input object share; the thread holds its
// own reference, so a thread that outlives the object reads nothing freed.
struct InputShared {
  HANDLE console = nullptr;
  win::UniqueHandle ready;  // manual-reset: set while something is queued or input ended
  std::mutex m;
  std::vector<ConsoleRecord> queue;
  bool ended = false;
  DWORD error = 0;
  std::atomic<bool> stop{false};
};

void queue_records(InputShared& s, const INPUT_RECORD* records, DWORD n) {
  std::vector<ConsoleRecord> got;
  for (DWORD i = 0; i < n; ++i) {
    const INPUT_RECORD& r = records[i];
    switch (r.EventType) {
      case KEY_EVENT: {
        const KEY_EVENT_RECORD& k = r.Event.KeyEvent;
        got.push_back(ConsoleKey{k.bKeyDown != 0, k.wRepeatCount, k.wVirtualKeyCode,
                                 k.wVirtualScanCode, static_cast<char16_t>(k.uChar.UnicodeChar),
                                 k.dwControlKeyState});
        break;
      }
      case WINDOW_BUFFER_SIZE_EVENT:
        got.push_back(ConsoleResized{});
        break;
      case FOCUS_EVENT:
        got.push_back(ConsoleFocus{r.Event.FocusEvent.bSetFocus != 0});
        break;
      default:
        break;  // mouse and menu records: nothing of the UI uses them
    }
  }
  if (got.empty()) return;
  std::lock_guard lock(s.m);
  for (auto& g : got) s.queue.push_back(std::move(g));
  ::SetEvent(s.ready.get());
}

DWORD WINAPI read_console(void* param) {
  std::unique_ptr<std::shared_ptr<InputShared>> holder(
      static_cast<std::shared_ptr<InputShared>*>(param));
  InputShared& s = **holder;
  INPUT_RECORD records[128];
  while (!s.stop.load()) {
    DWORD n = 0;
    if (!::ReadConsoleInputW(s.console, records, static_cast<DWORD>(std::size(records)), &n)) {
      const DWORD err = ::GetLastError();
      std::lock_guard lock(s.m);
      s.ended = true;
      s.error = s.stop.load() ? 0 : err;
      ::SetEvent(s.ready.get());
      return 0;
    }
    if (s.stop.load()) break;
    queue_records(s, records, n);
  }
  return 0;
}

class ConsoleInput final : public TerminalInput {
 public:
  ConsoleInput(std::shared_ptr<InputShared> shared, win::UniqueHandle thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}

  ~ConsoleInput() override {
    shared_->stop.store(true);
    // The reader waits in ReadConsoleInputW: cancel that read. Should the
    // console not let it be cancelled, a focus record (which no program
    // acts on) ends it; a reader still there after that is left to end with
    // the process, holding only what it shares.
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (::WaitForSingleObject(thread_.get(), 0) == WAIT_OBJECT_0) return;
      ::CancelSynchronousIo(thread_.get());
      if (::WaitForSingleObject(thread_.get(), 50) == WAIT_OBJECT_0) return;
    }
    INPUT_RECORD focus{};
    focus.EventType = FOCUS_EVENT;
    focus.Event.FocusEvent.bSetFocus = TRUE;
    DWORD written = 0;
    ::WriteConsoleInputW(shared_->console, &focus, 1, &written);
    ::WaitForSingleObject(thread_.get(), 1000);
  }

  WaitHandle wait_handle() const override {
    return reinterpret_cast<WaitHandle>(shared_->ready.get());
  }

  Result<TerminalRead> read() override {
    std::lock_guard lock(shared_->m);
    TerminalRead got;
    if (!shared_->queue.empty()) {
      got.records = std::move(shared_->queue);
      shared_->queue.clear();
      if (!shared_->ended) ::ResetEvent(shared_->ready.get());
      return got;
    }
    if (shared_->ended) {
      if (shared_->error != 0) return win::error(shared_->error).context("reading the console");
      return Error("end of input");
    }
    ::ResetEvent(shared_->ready.get());
    return got;
  }

 private:
  std::shared_ptr<InputShared> shared_;
  win::UniqueHandle thread_;
};

}  // namespace

bool is_terminal(int fd) { return is_console(handle_of(fd)); }

std::string null_device_path() { return "NUL"; }

bool sequences_reach_terminal(int fd) {
  DWORD mode = 0;
  return ::GetConsoleMode(handle_of(fd), &mode) && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

Status enable_raw_mode(int fd) {
  std::lock_guard lock(g_console_mutex);
  if (g_console.raw.load()) return {};
  const HANDLE in = handle_of(fd);
  DWORD in_mode = 0;
  if (!::GetConsoleMode(in, &in_mode))
    return win::last_error().context("reading the console input mode");
  const DWORD raw_mode = (in_mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                                        ENABLE_PROCESSED_INPUT)) |
                         ENABLE_WINDOW_INPUT;
  if (!::SetConsoleMode(in, raw_mode))
    return win::last_error().context("switching the console to raw mode");
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD out_mode = 0;
  const bool out_is_console = ::GetConsoleMode(out, &out_mode) != 0;
  if (out_is_console) {
    const bool vt = ::SetConsoleMode(out, out_mode | ENABLE_PROCESSED_OUTPUT |
                                              ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    int unknown = -1;
    g_console.vt.compare_exchange_strong(unknown, vt ? 1 : 0);
  }
  g_console.in = in;
  g_console.in_mode = in_mode;
  g_console.out = out;
  g_console.out_mode_kept = out_is_console;
  g_console.out_mode = out_mode;
  g_console.raw.store(true);
  return {};
}

Status disable_raw_mode() {
  std::lock_guard lock(g_console_mutex);
  if (!g_console.raw.load()) return {};
  if (!::SetConsoleMode(g_console.in, g_console.in_mode))
    return win::last_error().context("switching raw mode off");
  if (g_console.out_mode_kept) ::SetConsoleMode(g_console.out, g_console.out_mode);
  g_console.raw.store(false);
  return {};
}

bool accepts_vt_sequences(int out_fd) {
  const int known = g_console.vt.load();
  if (known >= 0) return known == 1;
  const bool vt = probe_vt(handle_of(out_fd));
  int unknown = -1;
  g_console.vt.compare_exchange_strong(unknown, vt ? 1 : 0);
  return g_console.vt.load() == 1;
}

Status legacy_alternate_screen(bool on) {
  std::lock_guard lock(g_console_mutex);
  if (on) {
    if (g_console.legacy_buffer != nullptr) return {};
    const HANDLE buffer = ::CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE,
                                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                      CONSOLE_TEXTMODE_BUFFER, nullptr);
    if (buffer == INVALID_HANDLE_VALUE)
      return win::last_error().context("creating a console screen buffer");
    if (!::SetConsoleActiveScreenBuffer(buffer)) {
      Error e = win::last_error().context("making the console screen buffer active");
      ::CloseHandle(buffer);
      return e;
    }
    g_console.legacy_buffer = buffer;
    return {};
  }
  if (g_console.legacy_buffer == nullptr) return {};
  const bool back = ::SetConsoleActiveScreenBuffer(::GetStdHandle(STD_OUTPUT_HANDLE)) != 0;
  Status result;
  if (!back) result = win::last_error().context("making standard output's screen buffer active");
  ::CloseHandle(g_console.legacy_buffer);
  g_console.legacy_buffer = nullptr;
  return result;
}

Status show_legacy_cursor() {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_CURSOR_INFO info{};
  if (!::GetConsoleCursorInfo(out, &info))
    return win::last_error().context("reading the console cursor");
  info.bVisible = TRUE;
  if (!::SetConsoleCursorInfo(out, &info))
    return win::last_error().context("showing the console cursor");
  return {};
}

Result<TerminalSize> terminal_size(int fd) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(handle_of(fd), &info))
    return win::last_error().context("reading the console size");
  const int cols = info.srWindow.Right - info.srWindow.Left + 1;
  const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
  return TerminalSize{static_cast<std::uint16_t>(std::max(cols, 0)),
                      static_cast<std::uint16_t>(std::max(rows, 0))};
}

// A console takes the whole text as UTF-16 in one go (write_console_text
// cuts it where a console parses safely); a file or pipe its bytes.
Result<std::size_t> detail::write_some(int fd, std::string_view bytes) {
  const HANDLE h = handle_of(fd);
  if (is_console(h)) {
    if (!write_console_text(h, widen(bytes)))
      return win::last_error().context("writing to the console");
    return bytes.size();
  }
  DWORD written = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
  if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr))
    return win::last_error().context("writing to the terminal");
  return std::size_t{written};
}

void detail::keep_crash_restore(int out_fd, std::string_view restore_bytes) {
  std::lock_guard lock(g_console_mutex);
  g_console.have_restore.store(false);
  g_console.restore_out = handle_of(out_fd);
  g_console.restore_text = widen(restore_bytes);
  g_console.have_restore.store(true);
}

Result<int> detail::open_stderr_file(const std::string& path) {
  auto owner_only = win::OwnerOnly::make();
  if (!owner_only) return owner_only.error();
  const std::wstring wide = widen(path);
  const HANDLE file = ::CreateFileW(
      wide.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      owner_only->attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return win::last_error().context("opening " + path);
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(file);
    return Error("opening " + path + ": no descriptor for its handle");
  }
  return fd;
}

Result<int> detail::duplicate_stderr() {
  const int saved = ::_dup(2);
  if (saved < 0) return Error("keeping standard error: it has no descriptor");
  return saved;
}

Status detail::redirect_stderr_to(int fd) {
  if (::_dup2(fd, 2) != 0) return Error("redirecting standard error");
  ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(2)));
  return {};
}

void detail::point_stderr_at(int fd) {
  ::_dup2(fd, 2);
  ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(2)));
}

void detail::close_descriptor(int fd) { ::_close(fd); }

// Windows has no job-control stop: nothing asks for one.
void stop_self() {}

Result<std::unique_ptr<TerminalInput>> TerminalInput::open(int fd) {
  auto shared = std::make_shared<InputShared>();
  shared->console = handle_of(fd);
  shared->ready = win::UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!shared->ready.valid()) return win::last_error().context("creating the console input event");
  auto* param = new std::shared_ptr<InputShared>(shared);
  const HANDLE thread = ::CreateThread(nullptr, 0, read_console, param, 0, nullptr);
  if (thread == nullptr) {
    Error e = win::last_error().context("starting the console reader");
    delete param;
    return e;
  }
  return std::unique_ptr<TerminalInput>(
      std::make_unique<ConsoleInput>(std::move(shared), win::UniqueHandle(thread)));
}

Result<TerminalSignals> TerminalSignals::install() {
  if (g_signals_installed.exchange(true)) return Error("terminal signals are already caught");
  const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr || done == nullptr) {
    Error e = win::last_error().context("creating the console event");
    if (event != nullptr) ::CloseHandle(event);
    if (done != nullptr) ::CloseHandle(done);
    g_signals_installed.store(false);
    return e;
  }
  g_stop_event.store(0);
  g_signal_event = event;
  g_signals_done = done;
  if (!::SetConsoleCtrlHandler(on_tui_console_event, TRUE)) {
    Error e = win::last_error().context("catching the console's control events");
    g_signal_event = nullptr;
    g_signals_done = nullptr;
    ::CloseHandle(event);
    ::CloseHandle(done);
    g_signals_installed.store(false);
    return e;
  }
  return TerminalSignals(reinterpret_cast<WaitHandle>(event));
}

TerminalSignals::~TerminalSignals() {
  if (handle_ == -1) return;
  ::SetConsoleCtrlHandler(on_tui_console_event, FALSE);
  // A handler still waiting for the UI to end (the console is closing) may
  // go on now; the events stay, as a late handler may still touch them.
  ::SetEvent(g_signals_done);
  g_signals_installed.store(false);
}

TerminalSignals::Caught TerminalSignals::take() {
  ::ResetEvent(reinterpret_cast<HANDLE>(handle_));
  Caught c;
  if (const int s = g_stop_event.exchange(0); s != 0) c.stop = s - 1;
  return c;
}

Result<LoopWake> LoopWake::create() {
  const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return win::last_error().context("creating an event");
  return LoopWake(reinterpret_cast<WaitHandle>(event));
}

void detail::close_wait_handle(WaitHandle handle) {
  ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

void LoopWake::wake() const { ::SetEvent(reinterpret_cast<HANDLE>(handle_)); }
void LoopWake::drain() const { ::ResetEvent(reinterpret_cast<HANDLE>(handle_)); }

Result<std::vector<bool>> wait_readable(std::span<const WaitHandle> handles,
                                        std::optional<std::chrono::milliseconds> timeout) {
  std::vector<HANDLE> h;
  for (WaitHandle w : handles) h.push_back(reinterpret_cast<HANDLE>(w));
  const DWORD ms =
      timeout ? static_cast<DWORD>(std::clamp<std::int64_t>(timeout->count(), 0, 0x7FFFFFFF))
              : INFINITE;
  std::vector<bool> out(h.size(), false);
  if (h.empty()) {
    ::Sleep(ms == INFINITE ? 0 : ms);
    return out;
  }
  const DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(h.size()), h.data(), FALSE, ms);
  if (r == WAIT_TIMEOUT) return out;
  if (r == WAIT_FAILED) return win::last_error().context("waiting for console input");
  // Every handle here is a manual-reset event (or another handle a look does
  // not change): each is asked in turn, so that all that are ready say so.
  for (std::size_t i = 0; i < h.size(); ++i)
    out[i] = ::WaitForSingleObject(h[i], 0) == WAIT_OBJECT_0;
  return out;
}

std::string signal_text(int signal) {
  switch (signal) {
    case CTRL_C_EVENT:
      return "Ctrl+C";
    case CTRL_BREAK_EVENT:
      return "Ctrl+Break";
    case CTRL_CLOSE_EVENT:
      return "the console closing";
    case CTRL_LOGOFF_EVENT:
      return "logoff";
    case CTRL_SHUTDOWN_EVENT:
      return "shutdown";
    default:
      return "console event " + std::to_string(signal);
  }
}

}  // namespace korvel::platform
