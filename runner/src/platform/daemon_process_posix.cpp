#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/daemon_process.h"
#include "platform/os_error.h"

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

// Closes every descriptor from 3 up except `keep`.
void close_others(int keep) {
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd)
    if (fd != keep) ::close(fd);
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', …), or 0.
char proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may itself hold ") ".
  std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  return text[close + 2];
}

std::string proc_path(pid_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

// A NUL-separated /proc file (cmdline, environ) as its words.
std::vector<std::string> proc_words(pid_t pid, std::string_view leaf) {
  std::vector<std::string> words;
  if (pid <= 0) return words;
  std::ifstream in(proc_path(pid, leaf), std::ios::binary);
  std::string word;
  while (std::getline(in, word, '\0')) words.push_back(word);
  return words;
}

// A "lock:" line of an fdinfo file for a granted exclusive flock (waiters
// are shown with "->").
bool holds_exclusive_flock(std::string_view line) {
  return line.starts_with("lock:") && line.find("FLOCK") != std::string_view::npos &&
         line.find("WRITE") != std::string_view::npos &&
         line.find("->") == std::string_view::npos;
}

}  // namespace

Result<pid_t> spawn_detached(const DetachedCommand& command) {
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
  // exec fails. The pipe closes on a successful exec.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    Error e = last_os_error();
    ::close(log_fd);
    ::close(null_fd);
    return Err(std::move(e).context("cannot start \"" + program + "\""));
  }
  pid_t middle = ::fork();
  if (middle < 0) {
    Error e = last_os_error();
    ::close(report[0]);
    ::close(report[1]);
    ::close(log_fd);
    ::close(null_fd);
    return Err(std::move(e).context("cannot start \"" + program + "\""));
  }
  if (middle == 0) {
    ::close(report[0]);
    pid_t daemon = ::fork();
    if (daemon < 0) _exit(1);
    if (daemon > 0) {
      write_full(report[1], &daemon, sizeof daemon);
      _exit(0);
    }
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
    close_others(report[1]);
    ::execve(argv[0], argv.data(), envp.data());
    int err = errno;
    write_full(report[1], &err, sizeof err);
    _exit(127);
  }
  ::close(report[1]);
  ::close(log_fd);
  ::close(null_fd);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t daemon = 0;
  std::size_t got = read_full(report[0], &daemon, sizeof daemon);
  int exec_err = 0;
  std::size_t err_got = got == sizeof daemon ? read_full(report[0], &exec_err, sizeof exec_err) : 0;
  ::close(report[0]);
  if (got != sizeof daemon)
    return Err(Error("the starter process failed").context("cannot start \"" + program + "\""));
  if (err_got == sizeof exec_err)
    return Err(os_error(exec_err).context("cannot start \"" + program + "\""));
  return daemon;
}

bool process_running(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  char state = proc_state(pid);
  return state != 0 && state != 'Z' && state != 'X';
}

bool session_leader_running(pid_t pid) { return process_running(pid) && ::getsid(pid) == pid; }

bool process_holds_lock(pid_t pid, const std::filesystem::path& lock_file) {
  if (pid <= 0) return false;
  struct stat want{};
  if (::stat(lock_file.c_str(), &want) != 0) return false;
  std::error_code ec;
  std::filesystem::directory_iterator fds(proc_path(pid, "fd"), ec);
  if (ec) return false;
  for (const auto& entry : fds) {
    struct stat have{};
    if (::stat(entry.path().c_str(), &have) != 0) continue;
    if (have.st_dev != want.st_dev || have.st_ino != want.st_ino) continue;
    std::ifstream info(proc_path(pid, "fdinfo/" + entry.path().filename().string()));
    std::string line;
    while (std::getline(info, line))
      if (holds_exclusive_flock(line)) return true;
  }
  return false;
}

std::vector<std::string> process_arguments(pid_t pid) { return proc_words(pid, "cmdline"); }

std::optional<std::string> process_environment(pid_t pid, std::string_view name) {
  for (const std::string& entry : proc_words(pid, "environ")) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> process_working_dir(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::read_symlink(proc_path(pid, "cwd"), ec);
  if (ec) return std::nullopt;
  return cwd;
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
