// The Linux half of Child: the start (spawn_posix.cpp under it), the signals
// to the child's process group, and its exit read through its pidfd.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <mutex>

#include "platform/asio_error.h"
#include "platform/process/child.h"
#include "platform/process/child_impl.h"
#include "platform/process/child_registry_posix.h"
#include "platform/process/coro_support.h"
#include "platform/process/environment.h"
#include "platform/process/pidfd_posix.h"
#include "platform/process/program_lookup.h"
#include "platform/process/reaper_posix.h"
#include "platform/process/spawn_posix.h"
#include "util/text.h"

extern char** environ;

namespace korvel::platform {

namespace asio = boost::asio;
using detail::kNoThrow;
using detail::UniqueFd;

namespace {

// Reaps a child whose exit was already observed, then closes its pidfd.
void reap_exited(int pidfd) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
  } while (rc < 0 && errno == EINTR);
  ::close(pidfd);
}

}  // namespace

void Child::drop() {
  if (!impl_) return;
  auto impl = std::move(impl_);
  if (!impl->status) {
    auto done = try_wait_impl(*impl);
    (void)done;
  }
  // An exited child is still unreaped here, so its id still names its group:
  // what it left running in the group dies with the handle too.
  if (impl->kill_on_drop) {
    auto sent = stop_impl(*impl, StopRequest::Kill);
    (void)sent;  // a group that is already gone needs nothing
  }
  int fd = impl->native.watch.release();
  if (fd < 0) return;
  if (impl->status) {
    reap_exited(fd);
    detail::forget_child(impl->pid);
  } else {
    detail::reap_in_background(fd, impl->pid);
  }
  // The pipes close with `impl`.
}

Status Child::stop_impl(Impl& impl, StopRequest how) {
  const int sig = how == StopRequest::Kill ? SIGKILL : SIGTERM;
  // Until we reap the child (only when the handle goes), its pid, the group's
  // id, cannot be reused: the group can be signalled even after the exit.
  int group_rc = ::kill(-impl.pid, sig);
  int group_errno = errno;
  // The child itself, in case it moved to another group.
  int own_rc = detail::pidfd_send_signal(impl.native.watch.native_handle(), sig);
  int own_errno = errno;
  if (group_rc == 0 || own_rc == 0) return {};
  if (group_errno == ESRCH && own_errno == ESRCH) return {};
  return Err(os_error(group_errno != ESRCH ? group_errno : own_errno)
                 .context(fmt::format("cannot send signal {} to process group {}", sig, impl.pid)));
}

Result<std::optional<ExitStatus>> Child::try_wait_impl(Impl& impl) {
  if (impl.status) return impl.status;
  siginfo_t info{};
  int rc;
  // WNOWAIT leaves the exited child a zombie, which keeps its pid, and so the
  // group's id, from being reused until drop() has signalled the group.
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(impl.native.watch.native_handle()), &info,
                  WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc != 0) return Err(last_os_error().context(fmt::format("waiting for process {}", impl.pid)));
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  if (info.si_code == CLD_EXITED) {
    impl.status = ExitStatus::exited(info.si_status);
  } else {
    impl.status = ExitStatus::killed_by(info.si_status);
  }
  return impl.status;
}

namespace detail {

// The pidfd reads ready once the child has exited.
asio::awaitable<boost::system::error_code> exit_signalled(ChildProcess& process) {
  auto [ec] = co_await process.watch.async_wait(asio::posix::descriptor_base::wait_read, kNoThrow);
  co_return ec;
}

std::string_view last_stop_name() { return "SIGKILL"; }

}  // namespace detail

namespace {

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

// Standard descriptors must stay free in the parent for the child's side of a
// redirection, or installing one could overwrite another.
Result<UniqueFd> above_stdio(int fd) {
  UniqueFd owned(fd);
  if (fd > 2) return owned;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Err(last_os_error());
  return UniqueFd(moved);
}

using StreamEnds = detail::StreamEnds<UniqueFd>;

Result<StreamEnds> open_stream(int index, const Stdio& s) {
  StreamEnds ends;
  switch (s.kind) {
    case Stdio::Kind::kInherit:
      return ends;
    case Stdio::Kind::kNull: {
      int fd = ::open("/dev/null", (index == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return Err(last_os_error().context("cannot open /dev/null"));
      TRY_ASSIGN(ends.child, above_stdio(fd));
      return ends;
    }
    case Stdio::Kind::kPipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return Err(last_os_error().context("cannot create a pipe"));
      UniqueFd read_end(fds[0]), write_end(fds[1]);
      TRY_ASSIGN(read_end, above_stdio(read_end.release()));
      TRY_ASSIGN(write_end, above_stdio(write_end.release()));
      ends.child = index == 0 ? std::move(read_end) : std::move(write_end);
      ends.parent = index == 0 ? std::move(write_end) : std::move(read_end);
      return ends;
    }
    case Stdio::Kind::kAppendFile: {
      if (index == 0) return Err("standard input cannot be appended to a file");
      int fd = ::open(s.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) {
        return Err(last_os_error().context(
            fmt::format("cannot open {} for appending", util::quoted(s.path.string()))));
      }
      TRY_ASSIGN(ends.child, above_stdio(fd));
      return ends;
    }
  }
  return ends;
}

}  // namespace

Result<Child> spawn(const Command& command, const asio::any_io_executor& executor) {
  ignore_sigpipe_once();

  detail::SpawnRequest request;
  TRY_ASSIGN(request.envp, detail::build_environment(command.env_edits(), environ));
  auto path_value = detail::find_variable(request.envp, "PATH");
  TRY_ASSIGN(request.path, find_program(command.program(), path_value));

  TRY(detail::check_arguments(command));
  request.argv.push_back(command.program());
  request.argv.insert(request.argv.end(), command.arguments().begin(), command.arguments().end());

  if (const auto& dir = command.working_dir()) {
    std::string text = dir->string();
    TRY(detail::check_no_nul("working directory", text));
    struct stat st;
    int err = ::stat(text.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
    if (err) {
      return Err(os_error(err).context(
          fmt::format("cannot enter working directory {}", util::quoted(text))));
    }
    request.cwd = std::move(text);
  }

  const Stdio* configs[3] = {&command.stdin_config(), &command.stdout_config(),
                             &command.stderr_config()};
  StreamEnds ends[3];
  for (int i = 0; i < 3; ++i) {
    TRY_ASSIGN(ends[i], open_stream(i, *configs[i]));
    request.child_fds[i] = ends[i].child.get();
  }
  if (auto stop = command.parent_death_stop())
    request.death_signal = *stop == StopRequest::Kill ? SIGKILL : SIGTERM;

  // Registered before anyone who reaps adopted orphans can look: this child
  // is ours to reap.
  auto registry = detail::lock_child_registry();
  auto started = detail::spawn_process(request);
  if (started.ok()) detail::register_child(started->pid);
  registry.unlock();
  if (!started.ok()) {
    return Err(std::move(started).error().context(
        fmt::format("cannot start {}", util::quoted(request.path))));
  }
  // The child has its copies; closing ours lets end-of-stream work.
  for (auto& e : ends) e.child.reset();

  auto impl = std::make_unique<Child::Impl>(
      started->pid, detail::ChildProcess(executor, started->pidfd.release()),
      command.kills_on_drop());
  impl->take_pipes(executor, ends);
  return Child(std::move(impl));
}

}  // namespace korvel::platform
