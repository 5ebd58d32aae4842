// What the fake agents need of the operating system, for Linux and for
// Windows: their streams, their record files, their environment, sleeping,
// and the helper processes some scripts start.
//
// Text is UTF-8 on both; on Windows the arguments, the environment and the
// paths are converted from and to UTF-16, and the standard streams are
// written as bytes (no "\n" becomes "\r\n").
//
// On Windows a fake also plays its own helper processes: started with the
// first argument kSleeperFlag it sleeps and exits (see sleeper_main).
#pragma once

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "testing/support/windows_argument.h"
#else
extern char** environ;
#endif

namespace fake_os {

#ifdef _WIN32
inline constexpr const char* kSleeperFlag = "--fake-os-sleeper";

inline std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

inline std::string narrow(const wchar_t* text, std::size_t size) {
  if (size == 0) return {};
  int n =
      ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), out.data(), n, nullptr, nullptr);
  return out;
}
inline std::string narrow(const std::wstring& text) { return narrow(text.data(), text.size()); }

inline HANDLE std_handle(int stream) {
  return ::GetStdHandle(stream == 0   ? STD_INPUT_HANDLE
                        : stream == 1 ? STD_OUTPUT_HANDLE
                                      : STD_ERROR_HANDLE);
}
#endif

// A path given as UTF-8 text.
inline std::filesystem::path path(const std::string& text) {
#ifdef _WIN32
  return std::filesystem::path(widen(text));
#else
  return std::filesystem::path(text);
#endif
}

inline std::string path_text(const std::filesystem::path& p) {
#ifdef _WIN32
  return narrow(p.native());
#else
  return p.native();
#endif
}

// The program's arguments after its own name, as UTF-8.
inline std::vector<std::string> arguments([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
  std::vector<std::string> out;
#ifdef _WIN32
  // The narrow argv is in the ANSI code page; the wide command line is what
  // the parent passed.
  int n = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide == nullptr) std::_Exit(2);
  for (int i = 1; i < n; ++i) out.push_back(narrow(wide[i], std::wcslen(wide[i])));
  ::LocalFree(wide);
#else
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
#endif
  return out;
}

// Writes all of `text` to standard output (1) or error (2); false when the
// reader has gone.
inline bool write_stream(int stream, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
#ifdef _WIN32
    DWORD n = 0;
    if (!::WriteFile(std_handle(stream), p, static_cast<DWORD>(left), &n, nullptr) || n == 0) {
      return false;
    }
#else
    ssize_t n = ::write(stream, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
#endif
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Up to `size` bytes of standard input; 0 at its end or on an error.
inline std::size_t read_stdin(char* buf, std::size_t size) {
  for (;;) {
#ifdef _WIN32
    DWORD n = 0;
    if (!::ReadFile(std_handle(0), buf, static_cast<DWORD>(size), &n, nullptr)) return 0;
    return n;
#else
    ssize_t n = ::read(0, buf, size);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? 0 : static_cast<std::size_t>(n);
#endif
  }
}

// Writes to standard output, for the scripts' `<word>_repeated <count>
// <prefix>\t<unit>\t<suffix>`, one line: the prefix, the unit `count` times,
// the suffix (lines far over any reader's cap), a piece at a time. False once
// the reader is gone.
inline bool write_repeated_line(const std::string& rest) {
  const auto sp = rest.find(' ');
  const long count = std::stol(rest.substr(0, sp));
  const std::string parts = rest.substr(sp + 1);
  const auto t1 = parts.find('\t');
  const auto t2 = parts.find('\t', t1 + 1);
  const std::string unit = parts.substr(t1 + 1, t2 - t1 - 1);
  std::string chunk;
  for (int i = 0; i < 4096; ++i) chunk += unit;
  if (!write_stream(1, parts.substr(0, t1))) return false;
  for (long left = count; left > 0; left -= 4096) {
    if (!write_stream(1, left >= 4096 ? chunk
                                      : chunk.substr(0, unit.size() * static_cast<std::size_t>(left))))
      return false;
  }
  return write_stream(1, parts.substr(t2 + 1) + "\n");
}

inline void close_stdout() {
#ifdef _WIN32
  HANDLE out = std_handle(1);
  ::SetStdHandle(STD_OUTPUT_HANDLE, INVALID_HANDLE_VALUE);
  ::CloseHandle(out);
#else
  ::close(1);
#endif
}

// An open file that is only appended to; each append is one write.
class AppendFile {
 public:
  AppendFile() = default;
  explicit AppendFile(const std::string& file) {
#ifdef _WIN32
    handle_ = ::CreateFileW(widen(file).c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
#else
    fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
#endif
  }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  AppendFile(AppendFile&& other) noexcept { swap(other); }
  AppendFile& operator=(AppendFile&& other) noexcept {
    swap(other);
    return *this;
  }
  ~AppendFile() {
#ifdef _WIN32
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
#else
    if (fd_ >= 0) ::close(fd_);
#endif
  }

  bool is_open() const {
#ifdef _WIN32
    return handle_ != INVALID_HANDLE_VALUE;
#else
    return fd_ >= 0;
#endif
  }

  // Safe in a signal handler on Linux: one write(2) of bytes given.
  void append(const char* p, std::size_t left) const {
    while (is_open() && left > 0) {
#ifdef _WIN32
      DWORD n = 0;
      if (!::WriteFile(handle_, p, static_cast<DWORD>(left), &n, nullptr) || n == 0) return;
#else
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
#endif
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void append(const std::string& text) const { append(text.data(), text.size()); }

 private:
  void swap(AppendFile& other) noexcept {
#ifdef _WIN32
    std::swap(handle_, other.handle_);
#else
    std::swap(fd_, other.fd_);
#endif
  }
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
};

inline void append_file(const std::string& file, const std::string& text) {
  AppendFile(file).append(text);
}

enum class Created { kNew, kExists, kFailed };

// Creates `file` unless it exists (atomically: two starts never both get kNew).
inline Created create_new(const std::string& file) {
#ifdef _WIN32
  HANDLE h = ::CreateFileW(widen(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return Created::kNew;
  }
  const DWORD error = ::GetLastError();
  return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? Created::kExists
                                                                     : Created::kFailed;
#else
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return Created::kNew;
  }
  return errno == EEXIST ? Created::kExists : Created::kFailed;
#endif
}

inline bool exists(const std::string& file) {
  std::error_code ec;
  return std::filesystem::exists(path(file), ec);
}

// The environment as the process got it. On Windows the hidden per-drive
// entries ("=C:=C:\…") are left out.
inline std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> out;
#ifdef _WIN32
  LPWCH block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
    std::string kv = narrow(e, std::wcslen(e));
    auto eq = kv.find('=', 1);
    if (kv.starts_with("=") || eq == std::string::npos) continue;
    out[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  ::FreeEnvironmentStringsW(block);
#else
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    out[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
#endif
  return out;
}

// One variable of the environment (UTF-8); nothing when unset or empty.
inline std::optional<std::string> env(const std::string& name) {
#ifdef _WIN32
  const wchar_t* v = ::_wgetenv(widen(name).c_str());
  if (v == nullptr || *v == L'\0') return std::nullopt;
  return narrow(v, std::wcslen(v));
#else
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
#endif
}

inline std::string current_dir() {
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  return ec ? std::string() : path_text(here);
}

inline long process_id() {
#ifdef _WIN32
  return static_cast<long>(::GetCurrentProcessId());
#else
  return static_cast<long>(::getpid());
#endif
}

// The process group; Windows has none.
inline std::optional<long> process_group() {
#ifdef _WIN32
  return std::nullopt;
#else
  return static_cast<long>(::getpgrp());
#endif
}

// The folder of the program's own file (Windows; a fake there is a copy of
// the built program in the test's folder, named as the agent).
inline std::string own_folder() {
#ifdef _WIN32
  std::wstring file(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, file.data(), static_cast<DWORD>(file.size()));
  file.resize(n);
  return path_text(std::filesystem::path(file).parent_path());
#else
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().native();
#endif
}

inline void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits for ever: only being killed ends it.
[[noreturn]] inline void hang() {
  for (;;) {
#ifdef _WIN32
    ::Sleep(INFINITE);
#else
    ::pause();
#endif
  }
}

#ifdef _WIN32
// Starts this program again as a sleeper of `ms`. With `keep_streams` it
// inherits this process's standard streams and so holds them open; without,
// it has none. It starts inside whatever job this process is in.
inline long start_sleeper(long ms, bool keep_streams) {
  std::wstring self(32768, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  std::wstring line = L"\"" + self + L"\" " + widen(kSleeperFlag) + L" " + std::to_wstring(ms);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  if (keep_streams) {
    for (int s = 0; s < 3; ++s) {
      ::SetHandleInformation(std_handle(s), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    si.hStdInput = std_handle(0);
    si.hStdOutput = std_handle(1);
    si.hStdError = std_handle(2);
  }
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, keep_streams ? TRUE : FALSE, 0,
                        nullptr, nullptr, &si, &pi)) {
    std::_Exit(4);
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<long>(pi.dwProcessId);
}

// Call first in main: a sleeper started by start_sleeper sleeps and exits
// here; any other start returns.
inline void sleeper_main() {
  int n = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide != nullptr && n == 3 && narrow(wide[1], std::wcslen(wide[1])) == kSleeperFlag) {
    ::Sleep(static_cast<DWORD>(std::wcstol(wide[2], nullptr, 10)));
    std::_Exit(0);
  }
  if (wide != nullptr) ::LocalFree(wide);
}
#endif

// Runs `program` (found on PATH) with `args` as its own arguments, no shell
// between: standard input empty, standard error dropped, standard output
// kept in `out` when given, else dropped. Its exit code; -1 when it could
// not be started. Each argument reaches the program exactly as given.
#ifdef _WIN32
inline int run_program(const std::string& program, const std::vector<std::string>& args,
                       std::string* out = nullptr) {
  std::wstring line = korvel::testing::quoted_windows_argument(widen(program));
  for (const std::string& a : args)
    line += L" " + korvel::testing::quoted_windows_argument(widen(a));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE null_in =
      ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (out != nullptr && !::CreatePipe(&read_end, &write_end, &inherit, 0)) return -1;
  if (read_end != nullptr) ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null_in;
  si.hStdOutput = write_end != nullptr ? write_end : null_in;
  si.hStdError = null_in;
  PROCESS_INFORMATION pi{};
  const bool started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi) != 0;
  if (write_end != nullptr) ::CloseHandle(write_end);
  ::CloseHandle(null_in);
  if (started && read_end != nullptr) {
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0) out->append(buf, n);
  }
  if (read_end != nullptr) ::CloseHandle(read_end);
  if (!started) return -1;
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}
#else
inline int run_program(const std::string& program, const std::vector<std::string>& args,
                       std::string* out = nullptr) {
  int pipe_fds[2] = {-1, -1};
  if (out != nullptr && ::pipe(pipe_fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(out != nullptr ? pipe_fds[1] : null_fd, 1);
    ::dup2(null_fd, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(program.c_str(), argv.data());
    std::_Exit(127);
  }
  if (out != nullptr) {
    ::close(pipe_fds[1]);
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out->append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

// A child that keeps this process's standard output (and error) open for
// `ms`, then exits; its pid. On Linux it keeps this process's SIGTERM
// handling unless `default_sigterm`.
inline long start_stream_holder(long ms, [[maybe_unused]] bool default_sigterm) {
#ifdef _WIN32
  return start_sleeper(ms, true);
#else
  pid_t pid = ::fork();
  if (pid == 0) {
    if (default_sigterm) ::signal(SIGTERM, SIG_DFL);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::_Exit(0);
  }
  return static_cast<long>(pid);
#endif
}

// A process that sleeps `seconds` and is no child of this one any more: on
// Linux `sleep` in a session of its own, through a double fork (it leaves
// this process's group and is orphaned at once); on Windows a sleeper with no
// streams, which stays in this process's job. Its pid.
inline long start_orphan_sleeper(const std::string& seconds) {
#ifdef _WIN32
  return start_sleeper(std::stol(seconds) * 1000, false);
#else
  int report[2];
  if (::pipe(report) != 0) std::_Exit(4);
  pid_t middle = ::fork();
  if (middle == 0) {
    ::setsid();
    pid_t sleeper = ::fork();
    if (sleeper == 0) {
      int null_fd = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
      ::execl("/bin/sleep", "sleep", seconds.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    (void)!::write(report[1], &sleeper, sizeof sleeper);
    std::_Exit(0);
  }
  ::close(report[1]);
  pid_t sleeper = 0;
  (void)!::read(report[0], &sleeper, sizeof sleeper);
  ::close(report[0]);
  ::waitpid(middle, nullptr, 0);
  return static_cast<long>(sleeper);
#endif
}

// A polite request to stop (SIGTERM) is ignored from here on. Windows sends
// none: an agent there is only ever terminated.
inline void ignore_stop_request() {
#ifndef _WIN32
  ::signal(SIGTERM, SIG_IGN);
#endif
}

// Ends the process as a crash does: SIGSEGV without a core on Linux, an
// access violation's exception code on Windows.
[[noreturn]] inline void crash() {
#ifdef _WIN32
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(EXCEPTION_ACCESS_VIOLATION));
#else
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::signal(SIGSEGV, SIG_DFL);
  ::raise(SIGSEGV);
#endif
  hang();
}

}  // namespace fake_os
