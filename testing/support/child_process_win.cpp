/*
 * Starts a program with its standard streams on pipes or files, feeds its input and gathers its
 * output and exit code. Child::start makes the handles, starts the process and moves what the test
 * keeps into a State on the heap. From then on a thread drains standard error, while standard
 * output is read only when the caller asks through read_line or wait; a program that writes much
 * to standard error thus does not stall meanwhile. Reads poll the pipe and watch the process, so a
 * leftover holder of the pipe cannot block them for good. Destroying the State ends a program that
 * still runs.
 */
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "testing/support/child_process.h"
#include "testing/support/inherit_only_win.h"
#include "testing/support/program_start.h"
#include "testing/support/windows_argument.h"
#include "testing/support/windows_skip.h"
#include "util/path_text.h"

namespace korvel::testing {
namespace {

std::wstring widen(const std::string& text) { return util::path_from_utf8(text).wstring(); }

std::string narrow(const std::wstring& text) {
  return util::path_to_utf8(std::filesystem::path(text));
}

// Reads the last error itself, so a caller that makes other system calls first has to save the
// code and set it again, as Child::start does.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + " failed: error " + std::to_string(::GetLastError()));
}

// An environment block: the test's own, with the changes applied.
std::wstring environment_with(const std::vector<std::pair<std::string, std::string>>& changes) {
  auto key = [](std::wstring name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
    return name;
  };
  // Upper-case keys make Path and PATH one variable, while the entry keeps its own spelling. The
  // map also yields the entries sorted by name, as Windows asks of an environment block.
  std::map<std::wstring, std::wstring> vars;  // upper-case name → "Name=value"
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
    const std::wstring entry(p);
    // Searching from index 1 finds the second "=" of "=C:=C:\x" at index 3, so the name is "=C:"
    // and the entry is kept.
    const size_t eq = entry.find(L'=', 1);  // "=C:=C:\x" entries start with "="
    if (eq == std::wstring::npos) continue;
    vars[key(entry.substr(0, eq))] = entry;
  }
  ::FreeEnvironmentStringsW(block);
  // Changes are applied in order, so the last one for a name wins; removing a variable that is not
  // there does nothing.
  for (const auto& [name, value] : changes) {
    const std::wstring wide_name = widen(name);
    if (value.empty()) {
      vars.erase(key(wide_name));
    } else {
      vars[key(wide_name)] = wide_name + L"=" + widen(value);
    }
  }
  std::wstring out;
  for (const auto& [name, entry] : vars) {
    out += entry;
    out += L'\0';
  }
  // Each entry ends in a null, and one more null ends the block.
  out += L'\0';
  return out;
}

// Reads what `pipe` holds, waiting for more while `process` runs: 0 at the
// pipe's end, or once the process has ended and nothing came for two
// seconds. A program the child started may hold the pipe's other end long
// after the child is gone (wine's console host does), and a read that
// waited for that end would never return.
DWORD read_some(HANDLE pipe, HANDLE process, char* buffer, DWORD size) {
  ULONGLONG quiet_since = 0;
  for (;;) {
    DWORD available = 0;
    // Peeking fails once the other ends are closed and the pipe is empty, which is how the normal
    // end shows.
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return 0;
    if (available > 0) {
      DWORD n = 0;
      // Asking for no more than is available lets ReadFile return at once.
      if (!::ReadFile(pipe, buffer, std::min(available, size), &n, nullptr)) return 0;
      return n;
    }
    // The two seconds count from the first empty look after the process ended: seen ended at tick
    // 10000, the read gives up after tick 12000. Any data returns from the function, and the next
    // call counts afresh.
    if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
      const ULONGLONG now = ::GetTickCount64();
      if (quiet_since == 0) {
        quiet_since = now;
      } else if (now - quiet_since > 2000) {
        return 0;
      }
    }
    ::Sleep(5);
  }
}

// Reads `pipe` to its end (as read_some tells it) into `out`.
void drain(HANDLE pipe, HANDLE process, std::string& out) {
  if (pipe == nullptr) return;  // the stream went to a file
  char buffer[4096];
  while (DWORD n = read_some(pipe, process, buffer, sizeof buffer)) out.append(buffer, n);
}

// Every start of this helper takes its turn, and each inherits only its own
// ends (InheritOnly): the code under test starts programs of its own at the
// same time, with its own lock.
std::mutex& start_turn() {
  static std::mutex m;
  return m;
}

}  // namespace

// Owns the test's handles and the reader thread. The thread keeps a plain pointer to this object,
// so it has to stay at one address; moving a Child moves only the unique_ptr.
struct Child::State {
  HANDLE process = nullptr;
  HANDLE in_write = nullptr;
  HANDLE out_read = nullptr;
  HANDLE err_read = nullptr;
  unsigned long pid = 0;
  std::string out;  // what read_line has read past
  // Written by err_reader, so it may be read only after that thread is joined.
  std::string err;
  std::thread err_reader;
  bool out_ended = false;

  // Also runs for a State whose start failed halfway, hence the null checks.
  ~State() {
    if (in_write != nullptr) ::CloseHandle(in_write);
    if (process != nullptr) {
      // TerminateProcess only asks for the end, so the wait below is needed after it.
      if (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT) ::TerminateProcess(process, 1);
      ::WaitForSingleObject(process, INFINITE);
      ::CloseHandle(process);
    }
    if (out_read != nullptr) ::CloseHandle(out_read);
    if (err_reader.joinable()) err_reader.join();
    if (err_read != nullptr) ::CloseHandle(err_read);
  }
};

bool started_nothing_under_load(unsigned long create_process_error) {
  return create_process_error == ERROR_INTERNAL_ERROR;
}

// "/out/x.exe" becomes "Z:/out/x.exe"; a path without a leading slash stays as it is.
std::filesystem::path built_program(std::string_view host_path) {
  const std::string text(host_path);
  return util::path_from_utf8(text.starts_with("/") ? "Z:" + text : text);
}

std::wstring quote_argument(const std::wstring& arg) { return windows_argument(arg); }

std::wstring quote_argument_msys2(const std::wstring& arg) {
  // An empty argument must be quoted or it would vanish from the command line. `C:\a b` becomes
  // `"C:\\a b"`.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\f\r\\\"'{?*~") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (wchar_t c : arg) {
    if (c == L'\\' || c == L'"') out += L'\\';
    out += c;
  }
  out += L'"';
  return out;
}

Child Child::start(const ChildStart& start) {
  const auto quote = start.msys2_quoting ? quote_argument_msys2 : quote_argument;
  // Not const, because CreateProcessW may write to the command line it is given.
  std::wstring command = quote(start.program.wstring());
  for (const std::string& arg : start.args) command += L" " + quote(widen(arg));
  std::wstring env = environment_with(start.set_env);

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  auto state = std::make_unique<State>();
  // Null means never made; the list of handles to pass on and the clean-up below rely on it.
  HANDLE in_read = nullptr, in_write = nullptr, out_write = nullptr, err_write = nullptr;
  std::lock_guard turn(start_turn());
  const bool bare = start.no_standard_handles;
  if (!bare && !::CreatePipe(&in_read, &in_write, &inherit, 0)) fail("CreatePipe");
  // A stream into a file, or a pipe whose reading end stays with the test.
  auto output = [&inherit](const std::optional<std::filesystem::path>& file, HANDLE& read_end,
                           HANDLE& write_end) {
    // The reading end stays null for a file, which makes the later reads return nothing.
    if (file) {
      // Shared every way: the test reads it while the program writes.
      write_end = ::CreateFileW(file->c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (write_end == INVALID_HANDLE_VALUE) fail("CreateFileW of " + narrow(file->wstring()));
      return;
    }
    if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) fail("CreatePipe");
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  };
  if (!bare) output(start.stdout_file, state->out_read, out_write);
  if (!bare && !start.no_stderr) output(start.stderr_file, state->err_read, err_write);
  // The test's own end stays with the test.
  if (in_write != nullptr) ::SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = in_read;
  info.StartupInfo.hStdOutput = out_write;
  info.StartupInfo.hStdError = err_write;
  std::vector<HANDLE> handed;
  for (HANDLE h : {in_read, out_write, err_write})
    if (h != nullptr) handed.push_back(h);
  // A list of nothing to inherit is refused: such a start inherits nothing.
  std::optional<InheritOnly> inherit_only;
  // `inherit_only` is declared outside this condition because its list has to live until
  // CreateProcessW has used it.
  if (!bare) info.lpAttributeList = inherit_only.emplace(std::move(handed)).list();
  PROCESS_INFORMATION started{};
  const std::wstring cwd = start.cwd ? start.cwd->wstring() : std::wstring();
  BOOL ok = FALSE;
  DWORD err = ERROR_SUCCESS;
  // kWineStartAttempts (child_process.h) on why a start is tried again.
  for (int attempt = 0; attempt < kWineStartAttempts; ++attempt) {
    // The block is wide text, so CREATE_UNICODE_ENVIRONMENT is required. The extended flag goes
    // with the attribute list and is left out when there is none.
    ok = ::CreateProcessW(start.program.c_str(), command.data(), nullptr, nullptr, bare ? FALSE : TRUE,
                          CREATE_UNICODE_ENVIRONMENT |
                              (bare ? 0 : EXTENDED_STARTUPINFO_PRESENT) |
                              (start.no_console || bare ? DETACHED_PROCESS : CREATE_NO_WINDOW),
                          env.data(), start.cwd ? cwd.c_str() : nullptr, &info.StartupInfo,
                          &started);
    // Saved at once, since the CloseHandle calls below may change the last error before fail()
    // reads it.
    err = ok ? ERROR_SUCCESS : ::GetLastError();
    if (ok || !started_nothing_under_load(err)) break;
  }
  // The test must drop its copies of the child's ends: while it held a writing end, the output
  // pipe would never report its end.
  if (in_read != nullptr) ::CloseHandle(in_read);
  if (out_write != nullptr) ::CloseHandle(out_write);
  if (err_write != nullptr) ::CloseHandle(err_write);
  if (!ok) {
    // The State does not own this end yet, so it is closed by hand; its destructor closes the
    // reading ends.
    if (in_write != nullptr) ::CloseHandle(in_write);
    ::SetLastError(err);
    fail("CreateProcessW of " + narrow(start.program.wstring()));
  }
  ::CloseHandle(started.hThread);
  state->process = started.hProcess;
  state->pid = started.dwProcessId;
  state->in_write = in_write;
  State* raw = state.get();
  // Started only after `process` is set, because the thread watches that handle.
  state->err_reader = std::thread([raw] { drain(raw->err_read, raw->process, raw->err); });
  Child child(std::move(state));
  if (!start.stdin_text.empty()) child.write_stdin(start.stdin_text);
  if (!start.keep_stdin_open) child.close_stdin();
  return child;
}

void Child::write_stdin(const std::string& text) {
  DWORD written = 0;
  if (state_->in_write != nullptr) {
    ::WriteFile(state_->in_write, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
}

void Child::close_stdin() {
  if (state_->in_write != nullptr) ::CloseHandle(state_->in_write);
  // Null marks the input as closed, so a later close, from wait() or the destructor, does nothing
  // and write_stdin writes nothing.
  state_->in_write = nullptr;
}

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here and not in the header because unique_ptr needs the complete State to destroy it.
Child::Child(Child&&) noexcept = default;
// Assigning over a Child destroys its old State and so ends the program it held.
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

unsigned long Child::pid() const { return state_->pid; }

std::string Child::read_line() {
  State& s = *state_;
  while (true) {
    // One read may bring several lines: from "a\nb\nc" this returns "a" and keeps "b\nc" for the
    // next call.
    const size_t nl = s.out.find('\n');
    if (nl != std::string::npos) {
      std::string line = s.out.substr(0, nl);
      s.out.erase(0, nl + 1);
      return line;
    }
    // A last line without "\n" is returned once; after that the result is empty.
    if (s.out_ended) return std::exchange(s.out, std::string());
    char buffer[4096];
    const DWORD n = s.out_read == nullptr ? 0 : read_some(s.out_read, s.process, buffer, sizeof buffer);
    if (n > 0) {
      s.out.append(buffer, n);
    } else {
      // Remembered so that later calls do not wait out the quiet time again.
      s.out_ended = true;
    }
  }
}

ChildResult Child::wait() {
  State& s = *state_;
  // A program that reads its input to the end would otherwise never finish.
  close_stdin();
  ChildResult result;
  if (!s.out_ended) drain(s.out_read, s.process, s.out);
  s.out_ended = true;
  // Lines already taken by read_line are not in the result.
  result.out = std::exchange(s.out, std::string());
  if (s.err_reader.joinable()) s.err_reader.join();
  result.err = s.err;
  ::WaitForSingleObject(s.process, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(s.process, &code);
  result.exit_code = code;
  return result;
}

bool Child::ended(unsigned long wait_ms) const {
  return ::WaitForSingleObject(state_->process, wait_ms) == WAIT_OBJECT_0;
}

std::filesystem::path own_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    // A path that does not fit is cut and the buffer's full size returned, so only a smaller
    // result is complete; otherwise the buffer doubles, from 260 to 520 and so on.
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) fail("GetModuleFileNameW");
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Wine's ntdll exports wine_get_version; the one in Windows does not.
bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool process_runs(pid_t pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                 static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  DWORD code = 0;
  // STILL_ACTIVE is 259, which a program may also return as its own exit code; the wait tells such
  // an ended process from a running one.
  const bool runs = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE &&
                    ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return runs;
}

}  // namespace korvel::testing
