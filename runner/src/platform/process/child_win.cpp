// Starting and watching a Windows child process.
//
// Every child that is killed when its handle goes runs in a job object of its
// own, made to kill what it holds when its last handle closes. The daemon
// holds that handle alone, so the child and everything it starts end with the
// Child handle or with the daemon, however the daemon ends: the job is to this
// half what the process group is to the Linux half. A child of a lineage
// runs in the lineage's job instead (orphans_win.cpp), the counterpart of the
// orphan lineage: its kill ends it alone, and what it started lives on until
// the lineage is ended. The child is started suspended and resumed only once
// it is in its job, so nothing it starts can escape before.
//
// Its standard streams are named pipes whose parent ends are overlapped and
// driven by the runtime's completion port (pipe_win.cpp), and only the
// handles meant for it are inherited.
#include <windows.h>

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <cwctype>
#include <mutex>

#include "platform/asio_error.h"
#include "platform/command_line_win.h"
#include "platform/process/child.h"
#include "platform/process/child_impl.h"
#include "platform/process/coro_support.h"
#include "platform/process/environment.h"
#include "platform/process/lineage_job_win.h"
#include "platform/process/program_lookup.h"
#include "platform/win_util.h"
#include "util/path_text.h"
#include "util/text.h"
#include "util/uuid.h"

namespace korvel::platform {

namespace asio = boost::asio;
using detail::kNoThrow;
using win::UniqueHandle;

namespace {

// Waits for the process handle to be signalled. Asio's object handle does
// not take part in per-operation cancellation, which every wait of the
// runtime relies on (a time-out, a losing select branch): a cancellation here
// cancels the handle's wait, which completes with operation_aborted.
template <typename Token>
auto async_wait_cancellable(asio::windows::object_handle& handle, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [&handle](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([&handle](asio::cancellation_type) {
            boost::system::error_code ignored;
            handle.cancel(ignored);
          });
        }
        auto ex = asio::get_associated_executor(handler, handle.get_executor());
        handle.async_wait(asio::bind_executor(
            ex, [handler = std::move(handler)](boost::system::error_code ec) mutable {
              auto slot = asio::get_associated_cancellation_slot(handler);
              if (slot.is_connected()) slot.clear();
              std::move(handler)(ec);
            }));
      },
      token);
}

}  // namespace

void Child::drop() {
  if (!impl_) return;
  auto impl = std::move(impl_);
  // Closing the job would end what runs in it anyway; terminating it first
  // gives everything in it the same exit code the kill would have.
  if (impl->kill_on_drop) {
    auto sent = stop_impl(*impl, StopRequest::Kill);
    (void)sent;
  }
  boost::system::error_code ignored;
  impl->native.watch.close(ignored);
  // The handles and the pipes close with `impl`.
}

// Windows has no request a console program can answer by stopping: a
// termination request does nothing, and a kill ends the child's own job (the
// child and what it started) with exit code 1; a child of a lineage is ended
// alone, and what it started is left to its lineage.
Status Child::stop_impl(Impl& impl, StopRequest how) {
  if (how == StopRequest::Terminate) return {};
  DWORD job_error = ERROR_SUCCESS;
  if (impl.native.job.valid()) {
    if (::TerminateJobObject(impl.native.job.get(), 1)) return {};
    job_error = ::GetLastError();
  }
  if (::TerminateProcess(impl.native.process.get(), 1)) return {};
  DWORD err = ::GetLastError();
  // An exited process cannot be terminated any more: that is no failure.
  if (err == ERROR_ACCESS_DENIED &&
      ::WaitForSingleObject(impl.native.process.get(), 0) == WAIT_OBJECT_0) {
    return {};
  }
  if (job_error != ERROR_SUCCESS) err = job_error;
  return Err(win::error(err).context(fmt::format("cannot terminate process {}", impl.pid)));
}

Result<std::optional<ExitStatus>> Child::try_wait_impl(Impl& impl) {
  if (impl.status) return impl.status;
  DWORD rc = ::WaitForSingleObject(impl.native.process.get(), 0);
  if (rc == WAIT_TIMEOUT) return std::optional<ExitStatus>();
  if (rc != WAIT_OBJECT_0)
    return Err(win::last_error().context(fmt::format("waiting for process {}", impl.pid)));
  DWORD code = 0;
  if (!::GetExitCodeProcess(impl.native.process.get(), &code))
    return Err(win::last_error().context(fmt::format("waiting for process {}", impl.pid)));
  // The 32-bit exit code, bit for bit: a code with the top bit set reads negative.
  impl.status = ExitStatus::exited(static_cast<int>(code));
  return impl.status;
}

namespace detail {

asio::awaitable<boost::system::error_code> exit_signalled(ChildProcess& process) {
  auto [ec] = co_await async_wait_cancellable(process.watch, kNoThrow);
  co_return ec;
}

std::string_view last_stop_name() { return "being terminated"; }

}  // namespace detail

namespace {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

// This process's environment as UTF-8 "NAME=value" entries.
std::vector<std::string> own_environment() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) out.push_back(narrow(p));
  ::FreeEnvironmentStringsW(block);
  return out;
}

// How often a start that the system failed with ERROR_INTERNAL_ERROR is made.
constexpr int kStartAttempts = 3;

// Every start takes its turn: the child's ends are inheritable until the
// start has handed them over, and another start that inherited them (a
// library's own, without a handle list) would hold a pipe open.
std::mutex& start_turn() {
  static std::mutex m;
  return m;
}

using StreamEnds = detail::StreamEnds<UniqueHandle>;

SECURITY_ATTRIBUTES inheritable() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  return sa;
}

// A pipe of one direction: the parent's end overlapped, the child's end plain
// (what a child's runtime expects of its standard streams).
Result<StreamEnds> make_pipe(bool child_reads) {
  static const std::wstring prefix = L"\\\\.\\pipe\\korvel-child-" +
                                     std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                     widen(util::Uuid::new_v4().to_string()) + L"-";
  static std::atomic<std::uint64_t> next{0};
  const std::wstring name = prefix + std::to_wstring(++next);
  constexpr DWORD kBuffer = 64 * 1024;
  StreamEnds ends;
  ends.parent = UniqueHandle(::CreateNamedPipeW(
      name.c_str(),
      (child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED |
          FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kBuffer,
      kBuffer, 0, nullptr));
  if (!ends.parent.valid()) return Err(win::last_error().context("cannot create a pipe"));
  SECURITY_ATTRIBUTES sa = inheritable();
  ends.child = UniqueHandle(::CreateFileW(
      name.c_str(),
      child_reads ? (GENERIC_READ | FILE_WRITE_ATTRIBUTES) : (GENERIC_WRITE | FILE_READ_ATTRIBUTES),
      0, &sa, OPEN_EXISTING, 0, nullptr));
  if (!ends.child.valid()) return Err(win::last_error().context("cannot connect a pipe"));
  return ends;
}

Result<StreamEnds> open_stream(int index, const Stdio& s) {
  StreamEnds ends;
  SECURITY_ATTRIBUTES sa = inheritable();
  switch (s.kind) {
    case Stdio::Kind::kInherit: {
      static constexpr DWORD kIds[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
      HANDLE own = ::GetStdHandle(kIds[index]);
      if (own == nullptr || own == INVALID_HANDLE_VALUE) return ends;  // the child has none either
      HANDLE copy = nullptr;
      // A copy that can be inherited, whatever the parent's own allows.
      if (::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                            DUPLICATE_SAME_ACCESS)) {
        ends.child = UniqueHandle(copy);
      }
      return ends;
    }
    case Stdio::Kind::kNull: {
      ends.child = UniqueHandle(::CreateFileW(L"NUL", index == 0 ? GENERIC_READ : GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                              OPEN_EXISTING, 0, nullptr));
      if (!ends.child.valid()) return Err(win::last_error().context("cannot open NUL"));
      return ends;
    }
    case Stdio::Kind::kPipe:
      return make_pipe(index == 0);
    case Stdio::Kind::kAppendFile: {
      if (index == 0) return Err("standard input cannot be appended to a file");
      auto quoted_path = [&] { return util::quoted(util::path_to_utf8(s.path)); };
      auto owner_only = win::OwnerOnly::make();
      if (!owner_only.ok()) {
        return Err(std::move(owner_only)
                       .error()
                       .context(fmt::format("cannot open {} for appending", quoted_path())));
      }
      SECURITY_ATTRIBUTES file_sa = *owner_only->attributes();
      file_sa.bInheritHandle = TRUE;
      // A new file is the user's alone; one that exists keeps its own access.
      ends.child =
          UniqueHandle(::CreateFileW(s.path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     &file_sa, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!ends.child.valid()) {
        return Err(
            win::last_error().context(fmt::format("cannot open {} for appending", quoted_path())));
      }
      return ends;
    }
  }
  return ends;
}

bool is_batch_file(const std::string& path) {
  auto ext = util::ascii_lower(util::path_to_utf8(util::path_from_utf8(path).extension()));
  return ext == ".bat" || ext == ".cmd";
}

// The environment block CreateProcessW takes: UTF-16 "NAME=value" entries,
// each ended by a NUL, sorted by name without regard to case, as Windows
// keeps its own, then one more NUL.
std::wstring environment_block(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  entries.reserve(env.size());
  for (const auto& e : env) entries.push_back(widen(e));
  auto name_of = [](const std::wstring& e) {
    std::size_t eq = e.find(L'=', 1);
    return std::wstring_view(e).substr(0, eq);
  };
  std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
    auto x = name_of(a), y = name_of(b);
    return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                                  static_cast<int>(y.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// The handle list that limits what the child inherits to its own streams.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  ~InheritList() {
    if (list_) ::DeleteProcThreadAttributeList(list_);
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  Result<LPPROC_THREAD_ATTRIBUTE_LIST> build() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return Err(win::last_error());
    list_ = list;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return Err(win::last_error());
    }
    return list;
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

Result<Child> spawn(const Command& command, const asio::any_io_executor& executor) {
  const auto base = own_environment();
  std::vector<const char*> base_ptrs;
  for (const auto& e : base) base_ptrs.push_back(e.c_str());
  base_ptrs.push_back(nullptr);
  std::vector<std::string> env;
  TRY_ASSIGN(env, detail::build_environment(command.env_edits(), base_ptrs.data()));
  std::string path;
  TRY_ASSIGN(path, find_program(command.program(), detail::find_variable(env, "PATH"),
                                detail::find_variable(env, "PATHEXT")));

  // The program's name as given comes first, as on Linux; a file name cannot
  // hold a double quote, so quoting it whole is always right.
  if (command.program().find('"') != std::string::npos) {
    return Err(
        Error::format("program name {} contains a double quote", util::quoted(command.program())));
  }
  TRY(detail::check_arguments(command));
  const std::vector<std::string>& args = command.arguments();
  // cmd.exe reads a batch file's command line again by rules of its own, in
  // which no quoting keeps "%", "&" and their kin from being commands: an
  // argument that holds one is refused rather than passed.
  if (is_batch_file(path)) {
    for (const auto& a : args) {
      if (!detail::safe_for_batch_file(a)) {
        return Err(
            Error::format("cannot pass {} to the batch file {}: cmd.exe would read it as a command",
                          util::quoted(a), util::quoted(path)));
      }
    }
  }
  const bool msys2 = command.command_line_rules() == CommandLineRules::kMsys2;
  std::wstring command_line = msys2 ? detail::quote_argument_msys2(widen(command.program()))
                                    : L"\"" + widen(command.program()) + L"\"";
  for (const auto& a : args) {
    command_line += L' ';
    command_line +=
        msys2 ? detail::quote_argument_msys2(widen(a)) : detail::quote_argument(widen(a));
  }

  std::optional<std::wstring> cwd;
  if (const auto& dir = command.working_dir()) {
    std::string text = util::path_to_utf8(*dir);
    TRY(detail::check_no_nul("working directory", text));
    DWORD attributes = ::GetFileAttributesW(dir->c_str());
    DWORD err = attributes == INVALID_FILE_ATTRIBUTES     ? ::GetLastError()
                : (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_SUCCESS
                                                          : ERROR_DIRECTORY;
    if (err != ERROR_SUCCESS) {
      return Err(win::error(err).context(
          fmt::format("cannot enter working directory {}", util::quoted(text))));
    }
    cwd = dir->wstring();
  }
  const std::wstring env_block = environment_block(env);

  // A child of a lineage runs in the lineage's job, which outlives it. Any
  // other is killed with a job of its own when its handle goes, unless it is
  // left to run on: then it is no member of a job that its handle's end
  // would close.
  std::shared_ptr<const UniqueHandle> lineage;
  UniqueHandle job;
  if (!command.lineage_tag().empty()) {
    TRY_ASSIGN(lineage, detail::lineage_job(command.lineage_tag()));
  } else if (command.kills_on_drop()) {
    TRY_ASSIGN(job, detail::make_kill_on_close_job());
  }
  const HANDLE job_to_join = lineage ? lineage->get() : job.valid() ? job.get() : nullptr;

  const Stdio* configs[3] = {&command.stdin_config(), &command.stdout_config(),
                             &command.stderr_config()};
  std::unique_lock turn(start_turn());
  StreamEnds ends[3];
  for (int i = 0; i < 3; ++i) {
    TRY_ASSIGN(ends[i], open_stream(i, *configs[i]));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = ends[0].child.valid() ? ends[0].child.get() : nullptr;
  si.StartupInfo.hStdOutput = ends[1].child.valid() ? ends[1].child.get() : nullptr;
  si.StartupInfo.hStdError = ends[2].child.valid() ? ends[2].child.get() : nullptr;
  std::vector<HANDLE> inherited;
  for (auto& e : ends) {
    if (e.child.valid()) inherited.push_back(e.child.get());
  }
  InheritList inherit_list(inherited);
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  if (!inherited.empty()) {
    auto list = inherit_list.build();
    if (!list.ok()) {
      return Err(std::move(list).error().context(
          fmt::format("cannot start {}: limiting what it inherits", util::quoted(path))));
    }
    si.lpAttributeList = *list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  const std::wstring application = util::path_from_utf8(path).wstring();
  PROCESS_INFORMATION pi{};
  BOOL created = FALSE;
  DWORD create_error = ERROR_SUCCESS;
  // ERROR_INTERNAL_ERROR says the system failed the start for reasons of its
  // own, with nothing started; wine does so now and then under load, to a
  // loop of plain starts with nothing of ours in it too (one start in some
  // thousands). Such a start is tried again, a few times; every other
  // failure is the caller's to see at once.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    created = ::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr,
                               inherited.empty() ? FALSE : TRUE, flags,
                               const_cast<wchar_t*>(env_block.c_str()),
                               cwd ? cwd->c_str() : nullptr, &si.StartupInfo, &pi);
    create_error = created ? ERROR_SUCCESS : ::GetLastError();
    if (created || create_error != ERROR_INTERNAL_ERROR) break;
  }
  // The child has its copies; closing ours lets end-of-stream work.
  for (auto& e : ends) e.child.reset();
  turn.unlock();
  if (!created) {
    return Err(
        win::error(create_error).context(fmt::format("cannot start {}", util::quoted(path))));
  }
  UniqueHandle process(pi.hProcess);
  UniqueHandle thread(pi.hThread);
  if (job_to_join != nullptr && !::AssignProcessToJobObject(job_to_join, process.get())) {
    Error e = win::last_error();
    ::TerminateProcess(process.get(), 1);
    return Err(std::move(e).context(
        fmt::format("cannot start {}: putting it in a job object", util::quoted(path))));
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    Error e = win::last_error();
    if (job.valid()) ::TerminateJobObject(job.get(), 1);
    ::TerminateProcess(process.get(), 1);
    return Err(std::move(e).context(fmt::format("cannot start {}", util::quoted(path))));
  }
  thread.reset();

  HANDLE watch_handle = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), process.get(), ::GetCurrentProcess(), &watch_handle,
                         SYNCHRONIZE, FALSE, 0)) {
    Error e = win::last_error();
    if (job.valid()) ::TerminateJobObject(job.get(), 1);
    ::TerminateProcess(process.get(), 1);
    return Err(std::move(e).context("cannot watch the started child"));
  }
  detail::ChildProcess native(executor, watch_handle);
  native.process = std::move(process);
  native.job = std::move(job);
  auto impl = std::make_unique<Child::Impl>(static_cast<pid_t>(pi.dwProcessId), std::move(native),
                                            command.kills_on_drop());
  impl->take_pipes(executor, ends);
  return Child(std::move(impl));
}

}  // namespace korvel::platform
