// The git fixture's Windows half: git.exe from the search path, started
// through CreateProcessW (child_process.h), and `git daemon` on 127.0.0.1.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <string>
#include <thread>

#include "testing/support/child_process.h"
#include "testing/support/git_fixture.h"
#include "testing/support/inherit_only_win.h"

namespace korvel::testing {
namespace {
namespace fs = std::filesystem;

std::string utf8(const fs::path& p) {
  const auto text = p.u8string();
  return std::string(text.begin(), text.end());
}

Result<fs::path> git_program() {
  std::wstring found(MAX_PATH, L'\0');
  // On success SearchPathW returns the length without the terminator; when the buffer is too small
  // it returns the size it needs. A result of MAX_PATH or more therefore means no usable path was
  // written, and is treated like not found.
  const DWORD n = ::SearchPathW(nullptr, L"git.exe", nullptr, MAX_PATH, found.data(), nullptr);
  if (n == 0 || n >= MAX_PATH) return Err("no git.exe on the search path");
  found.resize(n);
  return fs::path(found);
}

// git as the tests run it: without the variables a calling git may have set
// that would point it at another repository, never prompting, with a fixed
// identity. (An empty value removes a variable.)
std::vector<std::pair<std::string, std::string>> git_env() {
  return {{"GIT_DIR", ""},
          {"GIT_WORK_TREE", ""},
          {"GIT_INDEX_FILE", ""},
          {"GIT_OBJECT_DIRECTORY", ""},
          {"GIT_COMMON_DIR", ""},
          {"GIT_PREFIX", ""},
          {"GIT_TERMINAL_PROMPT", "0"},
          {"GIT_AUTHOR_NAME", "Korvel Test"},
          {"GIT_AUTHOR_EMAIL", "test@korvel.invalid"},
          {"GIT_COMMITTER_NAME", "Korvel Test"},
          {"GIT_COMMITTER_EMAIL", "test@korvel.invalid"}};
}

std::string trim_newlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string os_text(int err) { return std::error_code(err, std::system_category()).message(); }

bool sockets_started() {
  // Winsock is started on the first call only, and the static's initialisation keeps concurrent
  // first calls apart. The outcome is kept for the life of the process, a failure included.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// Binds to port 0, so that the system picks a port, and reads the choice back with getsockname.
// The socket is closed before returning, so another program may take the port in between;
// GitDaemon::start copes by trying again with a new one.
Result<std::uint16_t> free_port() {
  if (!sockets_started()) return Err("WSAStartup failed");
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return Err("socket: " + os_text(::WSAGetLastError()));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Taken before closesocket, which may overwrite the last error.
    const int err = ::WSAGetLastError();
    ::closesocket(s);
    return Err("cannot find a free port: " + os_text(err));
  }
  ::closesocket(s);
  return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

// Makes one blocking connection attempt and closes it at once. Winsock must already be started,
// which free_port has done by the time GitDaemon::start polls here; a failure of either call just
// counts as not listening yet.
bool accepts(std::uint16_t port) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::closesocket(s);
  return ok;
}

// Takes over the handle. TerminateProcess only begins the end, so the wait is what makes sure the
// process is gone on return. For a process that has already exited the wait returns at once.
void end_process(HANDLE process) {
  ::TerminateProcess(process, 1);
  ::WaitForSingleObject(process, INFINITE);
  ::CloseHandle(process);
}

}  // namespace

Result<std::string> git_sync(const fs::path& dir, const std::vector<std::string>& args) {
  return git_sync_input(dir, args, {});
}

// Runs git with dir passed through -C, so the test's own working directory stays as it is. An
// exception from run_child and a non-zero exit both come back as Err, the latter with git's error
// text. Line ends are cut off the end of the output: "abc\r\n" becomes "abc".
Result<std::string> git_sync_input(const fs::path& dir, const std::vector<std::string>& args,
                                   std::string_view input) {
  TRY_ASSIGN(auto git, git_program());
  ChildStart start{git, {"-C", utf8(dir)}};
  start.args.insert(start.args.end(), args.begin(), args.end());
  start.set_env = git_env();
  start.stdin_text = std::string(input);
  start.no_console = true;
  ChildResult r;
  try {
    r = run_child(start);
  } catch (const std::exception& e) {
    return Err(std::string("git: ") + e.what());
  }
  if (r.exit_code != 0) {
    std::string command = "git -C " + utf8(dir);
    for (const auto& a : args) command += " " + a;
    return Err(command + " exited with " + std::to_string(r.exit_code) + ": " +
               trim_newlines(r.err));
  }
  return trim_newlines(std::move(r.out));
}

// Makes up to five attempts, each on a fresh port. Only a daemon that exits early, as when its
// port was taken in the meantime, leads to the next attempt; one that keeps running without
// accepting for 20 seconds is ended and reported at once.
Result<std::unique_ptr<GitDaemon>> GitDaemon::start(fs::path base_path, bool receive_pack) {
  TRY_ASSIGN(auto git, git_program());
  Error last("git daemon did not start");
  for (int attempt = 0; attempt < 5; ++attempt) {
    TRY_ASSIGN(auto port, free_port());
    std::vector<std::wstring> argv{git.wstring(),           L"daemon",
                                   L"--reuseaddr",          L"--export-all",
                                   L"--informative-errors", L"--base-path=" + base_path.wstring(),
                                   L"--listen=127.0.0.1",   L"--port=" + std::to_wstring(port)};
    if (receive_pack) argv.emplace_back(L"--enable=receive-pack");
    argv.push_back(base_path.wstring());
    std::wstring command;
    for (const auto& a : argv) command += (command.empty() ? L"" : L" ") + quote_argument(a);
    // Its streams go nowhere: nothing reads them, and a full pipe would stall it.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE null =
        ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      &inherit, OPEN_EXISTING, 0, nullptr);
    if (null == INVALID_HANDLE_VALUE) return Err("cannot open NUL: " + os_text(::GetLastError()));
    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = info.StartupInfo.hStdOutput = info.StartupInfo.hStdError = null;
    // The daemon runs as long as the test: it must take along no pipe end
    // that the code under test has just made for a child of its own.
    const InheritOnly inherit_only({null});
    // The list lives in inherit_only's storage, which therefore has to outlast the CreateProcessW
    // calls below.
    info.lpAttributeList = inherit_only.list();
    PROCESS_INFORMATION started{};
    BOOL ok = FALSE;
    DWORD error = ERROR_SUCCESS;
    // kWineStartAttempts (child_process.h) on why a start is tried again.
    for (int tries = 0; tries < kWineStartAttempts; ++tries) {
      // Handle inheritance must be on for the handle list to work, and the list then narrows it to
      // NUL. The command is passed as a writable buffer because CreateProcessW may modify it.
      ok = ::CreateProcessW(git.c_str(), command.data(), nullptr, nullptr, TRUE,
                            DETACHED_PROCESS | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                            &info.StartupInfo, &started);
      error = ok ? ERROR_SUCCESS : ::GetLastError();
      if (ok || !started_nothing_under_load(error)) break;
    }
    ::CloseHandle(null);
    if (!ok) return Err("cannot start git daemon: " + os_text(static_cast<int>(error)));
    ::CloseHandle(started.hThread);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      // Exit is checked before the port: once the daemon is gone, a successful connection could
      // only have reached some other listener.
      if (::WaitForSingleObject(started.hProcess, 0) == WAIT_OBJECT_0) {
        exited = true;
        break;
      }
      if (accepts(port)) {
        // The process handle passes to the GitDaemon, whose destructor ends the process. base_path
        // is moved only on this returning path, so later attempts still have it.
        return std::unique_ptr<GitDaemon>(new GitDaemon(
            std::move(base_path), static_cast<pid_t>(started.dwProcessId), port, started.hProcess));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    end_process(started.hProcess);
    if (!exited) {
      return Err("git daemon on port " + std::to_string(port) + " did not accept connections");
    }
    last = Error("git daemon on port " + std::to_string(port) + " exited at start");
  }
  return Err(std::move(last));
}

GitDaemon::~GitDaemon() {
  if (process_) end_process(static_cast<HANDLE>(process_));
}

}  // namespace korvel::testing
