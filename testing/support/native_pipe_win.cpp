/*
 * Builds a connected pair of overlapped handles from a named pipe and writes to such a handle as
 * if it were blocking. The caller owns both ends and closes each with close_native.
 */
#include <windows.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "testing/support/native_pipe.h"

namespace korvel::testing {

// Windows' anonymous pipes cannot do overlapped I/O: a named pipe with one
// instance, its name unique to this process, stands in for one.
NativePipe make_native_pipe() {
  static std::atomic<unsigned> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\korvel-test-" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter++);
  constexpr DWORD kBuffer = 1 << 20;
  // The first-instance flag makes creation fail if the name already exists, rather than joining
  // another pipe. The client's open below connects to this one instance, so no ConnectNamedPipe
  // call is needed.
  HANDLE read_end = ::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kBuffer,
      kBuffer, 0, nullptr);
  if (read_end == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateNamedPipeW failed");
  HANDLE write_end = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED, nullptr);
  if (write_end == INVALID_HANDLE_VALUE) {
    ::CloseHandle(read_end);
    throw std::runtime_error("opening the pipe's write end failed");
  }
  return {read_end, write_end};
}

void write_native(NativePipeEnd end, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // An overlapped handle needs an OVERLAPPED for each write. It, its event and the bytes must
    // stay valid until the write is complete.
    OVERLAPPED io{};
    io.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    BOOL ok = ::WriteFile(end, bytes.data() + done, static_cast<DWORD>(bytes.size() - done),
                          nullptr, &io);
    if (!ok && ::GetLastError() != ERROR_IO_PENDING) {
      ::CloseHandle(io.hEvent);
      throw std::runtime_error("writing into the pipe failed");
    }
    // Waits for completion, whether WriteFile finished at once or left the write pending, and
    // gives the count by which done advances.
    ok = ::GetOverlappedResult(end, &io, &n, TRUE);
    ::CloseHandle(io.hEvent);
    if (!ok || n == 0) throw std::runtime_error("writing into the pipe failed");
    done += n;
  }
}

void close_native(NativePipeEnd end) { ::CloseHandle(end); }

}  // namespace korvel::testing
