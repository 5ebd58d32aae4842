/*
 * Starts a thread in another process at the console control routine and keeps that thread's handle
 * as the only link to the delivery. The handle passes from deliver into the returned object, where
 * handled waits on it. Destroying the object closes the handle but does not stop the remote
 * thread.
 */
#include <windows.h>

#include <stdexcept>
#include <string>

#include "testing/support/console_event.h"

namespace korvel::testing {

struct ConsoleEvent::State {
  HANDLE thread = nullptr;
  ~State() {
    if (thread) ::CloseHandle(thread);
  }
};

namespace {

[[noreturn]] void fail_delivery(const std::string& what) {
  throw std::runtime_error(what + " failed: error " + std::to_string(::GetLastError()));
}

}  // namespace

ConsoleEvent ConsoleEvent::deliver(unsigned long pid, unsigned long event) {
  // The routine sits at the same address in every process: system libraries
  // load at one base per boot.
  HMODULE base = ::GetModuleHandleW(L"kernelbase.dll");
  FARPROC routine = base ? ::GetProcAddress(base, "CtrlRoutine") : nullptr;
  if (!routine) fail_delivery("finding the console control routine");
  HANDLE process = ::OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION |
                                     PROCESS_VM_OPERATION | PROCESS_VM_WRITE | PROCESS_VM_READ,
                                 FALSE, pid);
  if (!process) fail_delivery("opening process " + std::to_string(pid));
  // Allocated before the thread starts, so the new handle has an owner at once.
  auto state = std::make_unique<State>();
  // The event value itself is the thread's parameter, not a pointer to it, so nothing has to be
  // written into the target's memory.
  state->thread = ::CreateRemoteThread(
      process, nullptr, 0,
      reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(routine)),
      reinterpret_cast<void*>(static_cast<ULONG_PTR>(event)), 0, nullptr);
  ::CloseHandle(process);
  if (!state->thread)
    fail_delivery("starting the control routine in process " + std::to_string(pid));
  return ConsoleEvent(std::move(state));
}

ConsoleEvent::ConsoleEvent(std::unique_ptr<State> state) : state_(std::move(state)) {}
ConsoleEvent::ConsoleEvent(ConsoleEvent&&) noexcept = default;
ConsoleEvent& ConsoleEvent::operator=(ConsoleEvent&&) noexcept = default;
// The special members are defaulted here because unique_ptr can delete State only where its type
// is complete.
ConsoleEvent::~ConsoleEvent() = default;

// A thread handle is signalled once its thread ends, which also happens if the whole process
// exits. A wait of 0 only polls, and a timeout gives false. A moved-from object has no state, so
// this must not be called on it.
bool ConsoleEvent::handled(unsigned long wait_ms) const {
  return ::WaitForSingleObject(state_->thread, wait_ms) == WAIT_OBJECT_0;
}

}  // namespace korvel::testing
