#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/daemon_process.h"
#include "platform/os_error.h"
#include "platform/process/pidfd_posix.h"

extern char** environ;

namespace korvel::platform {

namespace {

// Reads exactly `n` bytes unless the pipe ends first; returns what was read.
std::size_t read_full(int fd, void* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, static_cast<char*>(buf) + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

void write_full(int fd, const void* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, static_cast<const char*>(buf) + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<std::size_t>(w);
  }
}

struct ProcStat {
  char state = 0;  // 'R', 'S', 'Z', …
  std::uint64_t start_ticks = 0;
};

// What /proc/<pid>/stat tells of the process's state and start, or nothing.
std::optional<ProcStat> proc_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may itself hold ") ".
  std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  ProcStat stat;
  stat.state = text[close + 2];
  // After the name: state and 18 more fields, then the start time (field 22).
  std::istringstream rest(text.substr(close + 2));
  std::string skip;
  for (int field = 3; field <= 21; ++field) rest >> skip;
  rest >> stat.start_ticks;
  if (!rest) return std::nullopt;
  return stat;
}

char proc_state(pid_t pid) {
  std::optional<ProcStat> stat = proc_stat(pid);
  return stat ? stat->state : 0;
}

bool is_live_state(char state) { return state != 0 && state != 'Z' && state != 'X'; }

// The kernel's id of this boot: start ticks count from the boot, so an
// identity means something only within the boot it was taken in.
const std::string& boot_id() {
  static const std::string* id = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string text;
    std::getline(in, text);
    return new std::string(text);
  }();
  return *id;
}

std::string proc_path(pid_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

// A "lock:" line of an fdinfo file for a granted exclusive flock (waiters
// are shown with "->").
bool holds_exclusive_flock(std::string_view line) {
  return line.starts_with("lock:") && line.find("FLOCK") != std::string_view::npos &&
         line.find("WRITE") != std::string_view::npos && line.find("->") == std::string_view::npos;
}

}  // namespace

namespace {

// Starts `command` detached; with `identity`, the daemon's identity is read
// while the intermediate, which has not reaped it, still holds its id, and
// `record` is given it before the daemon may run its program.
Result<pid_t> start_detached(const DetachedCommand& command, ProcessIdentity* identity,
                             const std::function<Status(const ProcessIdentity&)>& record) {
  // Everything the children need is prepared here: after fork only
  // async-signal-safe calls are allowed (the caller has threads).
  int log_fd = ::open(command.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0)
    return Err(
        last_os_error().context("cannot open \"" + command.log_file.string() + "\" for appending"));
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) {
    Error e = last_os_error();
    ::close(log_fd);
    return Err(std::move(e).context("cannot open /dev/null"));
  }
  std::vector<std::string> env_strings;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : command.env)
      replaced |= entry.size() > name.size() && entry.substr(0, name.size()) == name &&
                  entry[name.size()] == '=';
    if (!replaced) env_strings.emplace_back(entry);
  }
  for (const auto& [name, value] : command.env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = command.program.string();
  std::vector<std::string> arg_strings{program};
  arg_strings.insert(arg_strings.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The intermediate writes the daemon's pid; the daemon writes errno when
  // exec fails. The pipe closes on a successful exec. The intermediate then
  // waits until `release` closes: until it exits, the daemon is its child,
  // alive or an unreaped zombie, and its id cannot go to another process.
  // The daemon runs its program only once it reads a byte from `go`, which
  // is written after the caller has recorded it: a starter killed before
  // that closes `go` unwritten, and the daemon exits without running, so no
  // daemon ever runs that its service does not know of.
  int report[2];
  int release[2];
  int go[2];
  int* pipes[] = {report, release, go};
  int made = 0;
  for (; made < 3; ++made)
    if (::pipe2(pipes[made], O_CLOEXEC) != 0) break;
  if (made < 3) {
    Error e = last_os_error();
    for (int i = 0; i < made; ++i)
      for (int fd : {pipes[i][0], pipes[i][1]}) ::close(fd);
    ::close(log_fd);
    ::close(null_fd);
    return Err(std::move(e).context("cannot start \"" + program + "\""));
  }
  pid_t middle = ::fork();
  if (middle < 0) {
    Error e = last_os_error();
    for (int fd : {report[0], report[1], release[0], release[1], go[0], go[1], log_fd, null_fd})
      ::close(fd);
    return Err(std::move(e).context("cannot start \"" + program + "\""));
  }
  if (middle == 0) {
    ::close(report[0]);
    ::close(release[1]);
    ::close(go[1]);
    pid_t daemon = ::fork();
    if (daemon < 0) _exit(1);
    if (daemon > 0) {
      ::close(go[0]);
      write_full(report[1], &daemon, sizeof daemon);
      ::close(report[1]);
      char byte = 0;
      while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    ::close(release[0]);
    // A session of its own, so it leads its own process group and a signal
    // to that group reaches everything it starts.
    ::setsid();
    // Default signal handling and an empty mask, whatever the starter had.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(log_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    char byte = 0;
    ssize_t got_go;
    while ((got_go = ::read(go[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    if (got_go != 1) _exit(0);
    // Marks rather than closes, so the report pipe stays usable until execve.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(argv[0], argv.data(), envp.data());
    int err = errno;
    write_full(report[1], &err, sizeof err);
    _exit(127);
  }
  ::close(report[1]);
  ::close(release[0]);
  ::close(go[0]);
  ::close(log_fd);
  ::close(null_fd);
  pid_t daemon = 0;
  std::size_t got = read_full(report[0], &daemon, sizeof daemon);
  std::optional<ProcStat> started = got == sizeof daemon ? proc_stat(daemon) : std::nullopt;
  Status recorded;
  if (identity && started) {
    *identity = ProcessIdentity{daemon, started->start_ticks, boot_id()};
    if (record) recorded = record(*identity);
  }
  // Closed unwritten, `go` makes the daemon exit without running anything.
  const bool run = got == sizeof daemon && (!identity || started) && recorded.ok();
  if (run) {
    const char byte = 1;
    write_full(go[1], &byte, 1);
  }
  ::close(go[1]);
  ::close(release[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_err = 0;
  std::size_t err_got = got == sizeof daemon ? read_full(report[0], &exec_err, sizeof exec_err) : 0;
  ::close(report[0]);
  if (got != sizeof daemon)
    return Err(Error("the starter process failed").context("cannot start \"" + program + "\""));
  if (identity && !started)
    return Err(Error("the started program's /proc entry cannot be read")
                   .context("cannot start \"" + program + "\""));
  if (!recorded.ok()) return Err(std::move(recorded).error());
  if (err_got == sizeof exec_err)
    return Err(os_error(exec_err).context("cannot start \"" + program + "\""));
  return daemon;
}

}  // namespace

Result<pid_t> spawn_detached(const DetachedCommand& command) {
  return start_detached(command, nullptr, {});
}

Result<ProcessIdentity> spawn_detached_identified(const DetachedCommand& command,
                                                  const DetachedRecord& record) {
  ProcessIdentity identity;
  TRY(start_detached(command, &identity, record));
  return identity;
}

bool process_running(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  return is_live_state(proc_state(pid));
}

bool session_leader_running(pid_t pid) { return process_running(pid) && ::getsid(pid) == pid; }

bool process_holds_lock(pid_t pid, const std::filesystem::path& lock_file) {
  if (pid <= 0) return false;
  struct stat want {};
  if (::stat(lock_file.c_str(), &want) != 0) return false;
  std::error_code ec;
  std::filesystem::directory_iterator fds(proc_path(pid, "fd"), ec);
  if (ec) return false;
  for (const auto& entry : fds) {
    struct stat have {};
    if (::stat(entry.path().c_str(), &have) != 0) continue;
    if (have.st_dev != want.st_dev || have.st_ino != want.st_ino) continue;
    std::ifstream info(proc_path(pid, "fdinfo/" + entry.path().filename().string()));
    std::string line;
    while (std::getline(info, line))
      if (holds_exclusive_flock(line)) return true;
  }
  return false;
}

std::optional<ProcessIdentity> identify_process(pid_t pid) {
  std::optional<ProcStat> stat = proc_stat(pid);
  if (!stat || !is_live_state(stat->state)) return std::nullopt;
  return ProcessIdentity{pid, stat->start_ticks, boot_id()};
}

namespace {

// The leader's state is not the process's: a leader that has exited shows as
// a zombie while its other threads are still on their way out, and they still
// hold the process's files (a daemon's instance lock and socket among them).
// A thread is listed under the leader's task folder until it has let go of
// them.
bool other_threads_left(pid_t leader) {
  std::error_code ec;
  const std::string self = std::to_string(leader);
  for (std::filesystem::directory_iterator it(proc_path(leader, "task"), ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != self) return true;
  }
  return false;
}

}  // namespace

bool identity_running(const ProcessIdentity& who) {
  if (who.boot_id.empty() || who.boot_id != boot_id()) return false;
  std::optional<ProcStat> stat = proc_stat(who.pid);
  if (!stat || stat->start_ticks != who.start_ticks) return false;
  if (is_live_state(stat->state)) return true;
  if (!other_threads_left(who.pid)) return false;
  // Read again: the threads listed were that process's, not a later one's.
  std::optional<ProcStat> again = proc_stat(who.pid);
  return again && again->start_ticks == who.start_ticks;
}

Status stop_identified_group(const ProcessIdentity& who, StopRequest how) {
  if (who.pid <= 1) return Err(Error::format("refusing to signal process group {}", who.pid));
  const int sig = how == StopRequest::Kill ? SIGKILL : SIGTERM;
  // Held from before the check: once the check passes, the descriptor is
  // known to be `who`'s, and its own signal cannot reach anyone else.
  const int fd = detail::pidfd_open(who.pid, 0);
  if (fd < 0 && errno == ESRCH) return {};
  if (!identity_running(who)) {
    if (fd >= 0) ::close(fd);
    return {};
  }
  // The group goes by the leader's id, which no other process can take while
  // the leader has been seen running an instant ago.
  int rc = ::kill(-who.pid, sig);
  int err = errno;
  // A leader that left its group still gets the signal, through its own
  // descriptor.
  if (rc != 0 && fd >= 0 && detail::pidfd_send_signal(fd, sig) == 0) rc = 0;
  if (fd >= 0) ::close(fd);
  if (rc == 0 || err == ESRCH) return {};
  return Err(os_error(err).context(
      fmt::format("cannot send signal {} to process group {}", sig, who.pid)));
}

Status stop_process_group(pid_t pgid, StopRequest how) {
  if (pgid <= 1) return Err(Error::format("refusing to signal process group {}", pgid));
  const int sig = how == StopRequest::Kill ? SIGKILL : SIGTERM;
  if (::kill(-pgid, sig) == 0 || errno == ESRCH) return {};
  return Err(last_os_error());
}

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Err(os_error(ec.value()));
  return exe;
}

Result<ProcessImage> process_image(pid_t pid, const std::filesystem::path& file) {
  const std::filesystem::path link = "/proc/" + std::to_string(pid) + "/exe";
  std::error_code ec;
  ProcessImage image;
  image.path = std::filesystem::read_symlink(link, ec);
  if (ec) return Err(os_error(ec.value()));
  // The link opens the image itself, even one whose name is gone.
  image.is_file = std::filesystem::equivalent(link, file, ec) && !ec;
  return image;
}

}  // namespace korvel::platform
