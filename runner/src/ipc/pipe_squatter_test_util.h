// A program that makes an instance of the daemon's pipe name for itself,
// for the Windows tests of the IPC client's refusal (Windows alone).
#pragma once

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "ipc/endpoint.h"

namespace korvel::ipc::testing {

// Another program's instance of the pipe's name, served by a thread of this
// process (not the daemon of the endpoint's folders): it takes one client and
// counts the bytes that client sends until the client closes. Made with the
// first-instance flag it claims a name nobody serves; without it, it waits
// beside the daemon's instance (Windows lets the same user add one).
class Squatter {
 public:
  Squatter(const std::filesystem::path& endpoint, bool first)
      : stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first) mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    pipe_ = ::CreateNamedPipeW(ipc_pipe_path(endpoint).c_str(), mode,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                               PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    if (pipe_ == INVALID_HANDLE_VALUE) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~Squatter() {
    ::SetEvent(stop_);
    if (thread_.joinable()) thread_.join();
    if (pipe_ != INVALID_HANDLE_VALUE) ::CloseHandle(pipe_);
    ::CloseHandle(stop_);
  }
  bool made() const { return pipe_ != INVALID_HANDLE_VALUE; }
  // Set once a client has connected to this instance and closed again.
  bool served() const { return served_; }
  // Waits for the serving to end: call it only once a client has met this
  // instance (it ends when that client closes).
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  long bytes() const { return bytes_; }

 private:
  // Waits for `op` (pending on the pipe) or the stop; false on the stop.
  bool finish(OVERLAPPED& op, DWORD& n) {
    HANDLE both[2] = {op.hEvent, stop_};
    if (::WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) {
      ::CancelIoEx(pipe_, &op);
      ::GetOverlappedResult(pipe_, &op, &n, TRUE);
      return false;
    }
    return ::GetOverlappedResult(pipe_, &op, &n, FALSE) != 0;
  }
  void serve() {
    OVERLAPPED op{};
    op.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    bool connected = ::ConnectNamedPipe(pipe_, &op) != 0;
    if (!connected) {
      const DWORD err = ::GetLastError();
      // ERROR_NO_DATA: the client came and went before this wait began.
      if (err == ERROR_NO_DATA) served_ = true;
      connected = err == ERROR_PIPE_CONNECTED || (err == ERROR_IO_PENDING && finish(op, n));
    }
    while (connected) {
      char buffer[256];
      ::ResetEvent(op.hEvent);
      n = 0;
      const bool read = ::ReadFile(pipe_, buffer, sizeof buffer, &n, &op) != 0 ||
                        (::GetLastError() == ERROR_IO_PENDING && finish(op, n));
      if (!read || n == 0) {
        served_ = ::WaitForSingleObject(stop_, 0) != WAIT_OBJECT_0;
        break;
      }
      bytes_ += static_cast<long>(n);
    }
    ::CloseHandle(op.hEvent);
  }

  HANDLE stop_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  std::atomic<bool> served_{false};
  std::atomic<long> bytes_{0};
  std::thread thread_;
};

}  // namespace korvel::ipc::testing
