// The daemon-process helpers on Windows. A process is known by its id, and
// opened for each question; Windows has no sessions or process groups, so a
// "group" here is the one process.
#include <windows.h>

#include <algorithm>
#include <map>

#include "platform/command_line_win.h"
#include "platform/daemon_process.h"
#include "platform/file_lock.h"
#include "platform/win_util.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::platform {

namespace {

using win::UniqueHandle;

std::wstring to_wide(std::string_view text) { return util::path_from_utf8(text).wstring(); }

std::wstring upper(std::wstring_view text) {
  std::wstring out(text);
  if (!out.empty()) {
    ::CharUpperBuffW(out.data(), static_cast<DWORD>(out.size()));
  }
  return out;
}

// This process's environment with `changes` set on top, as the sorted
// UTF-16 block CreateProcessW takes (names compared without regard to case).
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::map<std::wstring, std::wstring> vars;  // upper-case name → "Name=value"
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
      std::wstring entry(p);
      std::size_t eq = entry.find(L'=', 1);  // "=C:=C:\x" entries start with "="
      if (eq == std::wstring::npos) continue;
      vars.emplace(upper(std::wstring_view(entry).substr(0, eq)), entry);
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : changes) {
    std::wstring wide_name = to_wide(name);
    vars[upper(wide_name)] = wide_name + L"=" + to_wide(value);
  }
  std::wstring out;
  for (const auto& [key, entry] : vars) {
    out += entry;
    out += L'\0';
  }
  if (vars.empty()) out += L'\0';
  out += L'\0';
  return out;
}

UniqueHandle open_process(pid_t pid, DWORD access) {
  if (pid <= 0) return UniqueHandle();
  return UniqueHandle(::OpenProcess(access, FALSE, static_cast<DWORD>(pid)));
}

}  // namespace

// The program runs outside any job this process is in (where the job allows
// it) and without a console, so neither the end of the starting process nor
// the closing of its console window ends it.
Result<pid_t> spawn_detached(const DetachedCommand& command) {
  const std::string program = util::path_to_utf8(command.program);
  for (const auto& [name, value] : command.env) {
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return Err(Error::format("invalid environment variable {}", util::quoted(name)));
    }
  }
  std::wstring line = L"\"" + command.program.wstring() + L"\"";
  for (const auto& a : command.args) {
    if (a.find('\0') != std::string::npos)
      return Err(Error::format("argument {} contains a NUL byte", util::quoted(a)));
    line += L' ';
    line += detail::quote_argument(to_wide(a));
  }
  const std::wstring env = environment_block(command.env);

  auto owner_only = win::OwnerOnly::make();
  if (!owner_only.ok()) return Err(std::move(owner_only).error());
  SECURITY_ATTRIBUTES log_sa = *owner_only->attributes();
  log_sa.bInheritHandle = TRUE;
  const std::string log_name = util::path_to_utf8(command.log_file);
  UniqueHandle log(::CreateFileW(command.log_file.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &log_sa,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!log.valid()) {
    return Err(win::last_error().context(
        fmt::format("cannot open {} for appending", util::quoted(log_name))));
  }
  SECURITY_ATTRIBUTES null_sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &null_sa, OPEN_EXISTING, 0, nullptr));
  if (!null_in.valid()) return Err(win::last_error().context("cannot open NUL"));

  // Only the two handles meant for it are inherited.
  HANDLE inherited[2] = {null_in.get(), log.get()};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
    return Err(win::last_error().context(fmt::format("cannot start {}", util::quoted(program))));
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { ::DeleteProcThreadAttributeList(list); }
  } guard{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
    return Err(win::last_error().context(fmt::format("cannot start {}", util::quoted(program))));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in.get();
  si.StartupInfo.hStdOutput = log.get();
  si.StartupInfo.hStdError = log.get();
  si.lpAttributeList = attributes;
  const DWORD base_flags =
      CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS | EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION pi{};
  auto start = [&](DWORD flags) {
    std::wstring mutable_line = line;
    return ::CreateProcessW(command.program.c_str(), mutable_line.data(), nullptr, nullptr, TRUE,
                            flags, const_cast<wchar_t*>(env.c_str()), nullptr, &si.StartupInfo,
                            &pi);
  };
  // A job that does not let its processes break away keeps this one too.
  BOOL started = start(base_flags | CREATE_BREAKAWAY_FROM_JOB);
  if (!started && ::GetLastError() == ERROR_ACCESS_DENIED) started = start(base_flags);
  if (!started)
    return Err(win::last_error().context(fmt::format("cannot start {}", util::quoted(program))));
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<pid_t>(pi.dwProcessId);
}

bool process_running(pid_t pid) {
  UniqueHandle h = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE);
  if (!h.valid()) {
    // A process of another user cannot be opened, but it runs.
    return pid > 0 && ::GetLastError() == ERROR_ACCESS_DENIED;
  }
  return ::WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

// Windows has no sessions to lead: a detached program is known by its id alone.
bool session_leader_running(pid_t pid) { return process_running(pid); }

namespace {

// Whether `pid` runs this program: the very file of our own executable, or
// one of its name beside it (the former program an update keeps as
// korvel.previous.exe runs on until its daemon stops).
bool runs_this_program(pid_t pid) {
  Result<std::filesystem::path> own = current_executable();
  if (!own.ok()) return false;
  Result<ProcessImage> image = process_image(pid, *own);
  if (!image.ok()) return false;
  if (image->is_file) return true;
  const std::wstring stem = upper(own->stem().wstring());
  return upper(image->path.parent_path().wstring()) == upper(own->parent_path().wstring()) &&
         upper(image->path.filename().wstring()).starts_with(stem + L".");
}

}  // namespace

// Windows names no holder of a lock. What can be known instead: `pid` runs
// this program, and the lock is held by somebody right now. The probe takes
// a free lock for a moment; a daemon starting meanwhile tries its lock again
// (daemon/instance_lock.h), so the moment costs it nothing. A lock file that
// is missing is not made: no daemon ever held it.
bool process_holds_lock(pid_t pid, const std::filesystem::path& lock_file) {
  if (!process_running(pid) || !runs_this_program(pid)) return false;
  std::error_code missing;
  if (!std::filesystem::exists(lock_file, missing)) return false;
  Result<FileLock> lock = FileLock::open(lock_file);
  if (!lock.ok()) return false;
  Result<bool> taken = lock->try_lock();
  if (!taken.ok()) return false;
  if (*taken) lock->unlock();
  return !*taken;
}

// A request to stop cannot be put to a program without a console of ours:
// Terminate does nothing, Kill ends the process with exit code 1.
Status stop_process_group(pid_t pid, StopRequest how) {
  if (pid <= 0) return Err(Error::format("refusing to stop process {}", pid));
  if (how == StopRequest::Terminate) return {};
  UniqueHandle h = open_process(pid, PROCESS_TERMINATE | SYNCHRONIZE);
  if (!h.valid()) {
    if (::GetLastError() == ERROR_INVALID_PARAMETER) return {};  // gone already
    return Err(win::last_error());
  }
  if (::TerminateProcess(h.get(), 1)) return {};
  DWORD err = ::GetLastError();
  if (err == ERROR_ACCESS_DENIED && ::WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0) return {};
  return Err(win::error(err));
}

Result<std::filesystem::path> current_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return Err(win::last_error());
    // A name that filled the buffer may have been cut short.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return Err(win::error(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

namespace {

// The volume and index that name a file, whatever path reached it.
std::optional<std::pair<DWORD, std::uint64_t>> file_id(const std::filesystem::path& path) {
  UniqueHandle h(::CreateFileW(path.c_str(), 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  return std::pair{info.dwVolumeSerialNumber,
                   (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

}  // namespace

Result<ProcessImage> process_image(pid_t pid, const std::filesystem::path& file) {
  UniqueHandle h = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!h.valid()) return Err(win::last_error());
  std::wstring buffer(32768, L'\0');
  DWORD n = static_cast<DWORD>(buffer.size());
  if (!::QueryFullProcessImageNameW(h.get(), 0, buffer.data(), &n)) return Err(win::last_error());
  buffer.resize(n);
  ProcessImage image;
  image.path = std::filesystem::path(buffer);
  auto running = file_id(image.path);
  auto named = file_id(file);
  image.is_file = running && named && *running == *named;
  return image;
}

}  // namespace korvel::platform
