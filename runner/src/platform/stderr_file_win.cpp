// Standard error as the daemon's log file on Windows. The file is opened with
// delete sharing, so the rotation can rename it while it is open.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/stderr_file.h"
#include "platform/win_util.h"
#include "util/path_text.h"

namespace korvel::platform {
namespace {

HANDLE stderr_handle() {
  const intptr_t h = _get_osfhandle(_fileno(stderr));
  return h == -1 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(h);
}

bool same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{};
  BY_HANDLE_FILE_INFORMATION y{};
  if (!::GetFileInformationByHandle(a, &x) || !::GetFileInformationByHandle(b, &y)) return false;
  return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

bool is_file(const std::string& path, std::uint64_t& size) {
  const HANDLE err = stderr_handle();
  if (err == INVALID_HANDLE_VALUE || ::GetFileType(err) != FILE_TYPE_DISK) return false;
  win::UniqueHandle named(::CreateFileW(util::path_from_utf8(path).c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!named.valid() || !same_file(err, named.get())) return false;
  LARGE_INTEGER bytes{};
  if (!::GetFileSizeEx(err, &bytes)) return false;
  size = static_cast<std::uint64_t>(bytes.QuadPart);
  return true;
}

// `path` opened to append to, for the user alone, with delete sharing; null
// when it cannot be.
HANDLE open_log(const std::string& path) {
  auto security = win::OwnerOnly::make();
  if (!security.ok()) return nullptr;
  HANDLE h = ::CreateFileW(util::path_from_utf8(path).c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           security->attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

// Makes the open file `h` standard error, the C runtime's and the system's;
// takes `h` whatever the outcome.
bool become_stderr(HANDLE h) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return false;
  }
  std::fflush(stderr);
  // Descriptor 2 first: the last words of a failing process are written to
  // it. A stream moved to another descriptor follows too.
  bool moved = _dup2(fd, 2) == 0;
  const int stream = _fileno(stderr);
  if (moved && stream >= 0 && stream != 2) moved = _dup2(fd, stream) == 0;
  _close(fd);
  if (!moved) return false;
  // A process started with no standard error has a stream that no
  // descriptor backs (its number is negative, and the C runtime's freopen
  // refuses such a stream): it is given descriptor 2.
  if (stream < 0) {
#ifdef _UCRT
    if (std::freopen("NUL", "wb", stderr) == nullptr || _dup2(2, _fileno(stderr)) != 0)
      return false;
#else
    stderr->_file = 2;
#endif
    std::clearerr(stderr);
  }
  _setmode(_fileno(stderr), _O_BINARY);
  // What the system hands a child as our standard error follows too.
  ::SetStdHandle(STD_ERROR_HANDLE, stderr_handle());
  return true;
}

bool reopen(const std::string& path) {
  HANDLE h = open_log(path);
  return h != nullptr && become_stderr(h);
}

}  // namespace

util::log::StderrFile stderr_file() { return {&is_file, &reopen}; }

bool stderr_to_log_file(const std::string& path) {
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  const bool none = err == nullptr || err == INVALID_HANDLE_VALUE ||
                    ::GetFileType(err) == FILE_TYPE_UNKNOWN;
  bool console_alone = false;
  if (!none) {
    // A file, a pipe, or a device the user named (NUL) is the log as given,
    // as on Linux.
    DWORD mode = 0;
    if (!::GetConsoleMode(err, &mode)) return false;
    // A console shared with the user's shell is the log, as a terminal is on
    // Linux. One the daemon holds alone is a window the system opened for it
    // (a task started at logon) that nobody reads.
    DWORD sharing[2] = {};
    if (::GetConsoleProcessList(sharing, 2) != 1) return false;
    console_alone = true;
  }
  // Opened before the console is let go: a log file that cannot be opened
  // leaves the daemon its console rather than no output at all.
  HANDLE log = open_log(path);
  if (log == nullptr) return false;
  // Letting a console go may close the standard handles that were the
  // console's (wine does): the log file's handle becomes one only afterwards.
  if (console_alone) ::FreeConsole();
  return become_stderr(log);
}

}  // namespace korvel::platform
