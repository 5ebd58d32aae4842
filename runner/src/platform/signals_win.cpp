// The console's control events. The system delivers each on a thread of its
// own that it starts in the process, calling the handlers registered with
// SetConsoleCtrlHandler; the handler here hands the event to every watcher's
// channel and, for the events after which the system ends the process, keeps
// that thread, so the program ends on its own.
//
// A console program that loads user32 (this one does) gets no logoff or
// shutdown console event, and a program started by a logon task may have no
// console at all: the end of the session comes to a hidden top-level window
// of its own instead, as WM_QUERYENDSESSION and WM_ENDSESSION (a
// message-only window gets no broadcast message). Its WM_ENDSESSION is taken
// like the console's logoff: handed to the watchers, and never returned
// from, since the system may end the process once it returns.
#include <windows.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/signals.h"
#include "platform/win_util.h"
#include "util/async/channel.h"
#include "util/async/notify.h"
#include "util/async/select.h"

namespace korvel::platform {

struct ShutdownSignals::Impl {
  Impl() {
    auto [tx, rx] = async::unbounded_channel<ShutdownSignal>();
    sender = std::move(tx);
    receiver = std::move(rx);
  }
  async::UnboundedSender<ShutdownSignal> sender;
  async::Receiver<ShutdownSignal> receiver;
  async::Notify cancelled;
};

namespace {

// Every live watcher of the process. Never destroyed: a thread of the system's
// may still be in the handler while the program exits.
struct Watchers {
  std::mutex m;
  // Each live watcher's channel.
  std::vector<async::UnboundedSender<ShutdownSignal>*> live;  // guarded by m
  bool handler_installed = false;                             // guarded by m
};

Watchers& watchers() {
  static Watchers* const all = new Watchers;
  return *all;
}

std::optional<ShutdownSignal> from_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return ShutdownSignal::kInterrupt;
    case CTRL_BREAK_EVENT:
      return ShutdownSignal::kBreak;
    case CTRL_CLOSE_EVENT:
      return ShutdownSignal::kConsoleClose;
    case CTRL_LOGOFF_EVENT:
      return ShutdownSignal::kLogoff;
    case CTRL_SHUTDOWN_EVENT:
      return ShutdownSignal::kSystemShutdown;
    default:
      return std::nullopt;
  }
}

// Hands `signal` to every watcher; false when nobody watches.
bool deliver(ShutdownSignal signal) {
  Watchers& all = watchers();
  std::lock_guard lock(all.m);
  if (all.live.empty()) return false;
  for (async::UnboundedSender<ShutdownSignal>* to : all.live) to->send(signal);
  return true;
}

BOOL WINAPI on_console_event(DWORD event) {
  const std::optional<ShutdownSignal> signal = from_event(event);
  if (!signal) return FALSE;
  // Nobody watching: the next handler, in the end the system's own, which
  // ends the process, as if we had never been installed.
  if (!deliver(*signal)) return FALSE;
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // The system ends the process as soon as this returns. It never does: the
  // watchers' owners stop in order and the program exits with its own status;
  // the system's own time-out for these events bounds how long that may take.
  ::Sleep(INFINITE);
  return TRUE;
}

LRESULT CALLBACK on_session_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_QUERYENDSESSION) return TRUE;  // the session may end; we stop in order
  if (message == WM_ENDSESSION) {
    if (wparam == FALSE) return 0;  // the end was called off
    const ShutdownSignal signal = (static_cast<DWORD>(lparam) & ENDSESSION_LOGOFF) != 0
                                      ? ShutdownSignal::kLogoff
                                      : ShutdownSignal::kSystemShutdown;
    if (!deliver(signal)) return 0;
    // As for the console's logoff: the session may end the process once
    // this returns, so it never does.
    ::Sleep(INFINITE);
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// Runs the hidden window's message loop on a thread of its own for the
// process's life. Where no window can be made (a session without a desktop,
// wine without a display) the console's events are all there is.
void start_session_window() {
  std::thread([] {
    WNDCLASSW type{};
    type.lpfnWndProc = on_session_message;
    type.hInstance = ::GetModuleHandleW(nullptr);
    type.lpszClassName = L"KorvelSessionEnd";
    if (::RegisterClassW(&type) == 0) return;
    // Top-level and never shown: no WS_VISIBLE, no taskbar button.
    HWND window = ::CreateWindowExW(WS_EX_TOOLWINDOW, type.lpszClassName, L"korvel", WS_POPUP, 0, 0,
                                    0, 0, nullptr, nullptr, type.hInstance, nullptr);
    if (window == nullptr) return;
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
  }).detach();
}

}  // namespace

ShutdownSignals::ShutdownSignals(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ShutdownSignals::ShutdownSignals(ShutdownSignals&&) noexcept = default;
ShutdownSignals& ShutdownSignals::operator=(ShutdownSignals&& other) noexcept {
  ShutdownSignals old(std::move(*this));
  impl_ = std::move(other.impl_);
  return *this;
}

ShutdownSignals::~ShutdownSignals() {
  if (!impl_) return;
  Watchers& all = watchers();
  {
    std::lock_guard lock(all.m);
    std::erase(all.live, &impl_->sender);
  }
}

Result<ShutdownSignals> ShutdownSignals::install(boost::asio::any_io_executor) {
  auto impl = std::make_unique<Impl>();
  Watchers& all = watchers();
  std::lock_guard lock(all.m);
  // Installed once and left in place: removing a handler could wait on the
  // system's list of handlers while one of its threads is held in ours.
  // Without watchers it passes every event on.
  if (!all.handler_installed) {
    if (!::SetConsoleCtrlHandler(on_console_event, TRUE))
      return Err(win::last_error().context("installing the console control handler"));
    all.handler_installed = true;
  }
  all.live.push_back(&impl->sender);
  return ShutdownSignals(std::move(impl));
}

void ShutdownSignals::receive_session_end() {
  static std::once_flag started;
  std::call_once(started, start_session_window);
}

boost::asio::awaitable<Result<ShutdownSignal>> ShutdownSignals::wait() {
  auto caught = co_await async::select_biased(async::recv(impl_->receiver),
                                              async::notified(impl_->cancelled));
  if (caught.index() == 1) throw boost::system::system_error(boost::asio::error::operation_aborted);
  const std::optional<ShutdownSignal>& signal = std::get<0>(caught);
  // The sender lives as long as the receiver: the channel never closes.
  if (!signal) co_return Err(Error("the console control handler went away"));
  co_return *signal;
}

void ShutdownSignals::cancel() { impl_->cancelled.notify_waiters(); }

}  // namespace korvel::platform
