#include "testing/support/git_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <system_error>
#include <thread>

#include "testing/support/program_start.h"

namespace korvel::testing {
namespace {
namespace fs = std::filesystem;

// git as the tests run it: without the variables a calling git (a hook, say)
// may have set that would point it at another repository, never prompting,
// with a fixed identity.
ProgramStart git_start(std::vector<std::string> argv) {
  ProgramStart start{.argv = std::move(argv)};
  start.unset_env = {"GIT_DIR",        "GIT_WORK_TREE",        "GIT_INDEX_FILE",
                     "GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR", "GIT_PREFIX"};
  start.set_env = {{"GIT_TERMINAL_PROMPT", "0"},
                   {"GIT_AUTHOR_NAME", "Korvel Test"},
                   {"GIT_AUTHOR_EMAIL", "test@korvel.invalid"},
                   {"GIT_COMMITTER_NAME", "Korvel Test"},
                   {"GIT_COMMITTER_EMAIL", "test@korvel.invalid"}};
  return start;
}

std::string os_text(int err) { return std::error_code(err, std::system_category()).message(); }

std::string command_text(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

struct Spawned {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  int in_fd = -1;  // with `feed_stdin`: the write end of the child's standard input
};

// Starts argv[0] (looked up in PATH) with standard input from /dev/null. With
// `capture`, standard output and error come back through pipes; otherwise both
// go to /dev/null. `own_group` puts the child in a new process group.
Result<Spawned> spawn(std::vector<std::string> argv, bool capture, bool own_group,
                      bool feed_stdin = false) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int in_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1]})
      if (fd >= 0) ::close(fd);
  };
  if ((capture && (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)) ||
      (feed_stdin && ::pipe2(in_pipe, O_CLOEXEC) != 0)) {
    int err = errno;
    close_all();
    return Err("pipe: " + os_text(err));
  }
  ProgramStart start = git_start(std::move(argv));
  start.own_group = own_group;
  if (feed_stdin)
    start.stdin_fd = in_pipe[0];
  else
    start.stdin_file = "/dev/null";
  if (capture) {
    start.stdout_fd = out_pipe[1];
    start.stderr_fd = err_pipe[1];
  } else {
    start.stdout_file = start.stderr_file = "/dev/null";
  }
  pid_t pid = -1;
  std::string failure;
  try {
    pid = start_program(start);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (capture) {
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_pipe[1] = err_pipe[1] = -1;
  }
  if (feed_stdin) {
    ::close(in_pipe[0]);
    in_pipe[0] = -1;
  }
  if (pid < 0) {
    close_all();
    return Err(failure);
  }
  return Spawned{pid, out_pipe[0], err_pipe[0], in_pipe[1]};
}

// Reads both pipes to their end (in turn, so neither can fill up and stall the child).
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buf[8192];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

std::string trim_newlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

Result<std::uint16_t> free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err("socket: " + os_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return Err("cannot find a free port: " + os_text(err));
  }
  ::close(fd);
  return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

void stop_group(pid_t pid) {
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) {
      // The daemon is gone; connection handlers it forked may linger briefly.
      ::kill(-pid, SIGKILL);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);
  wait_exit(pid);
}

}  // namespace

Result<std::string> git_sync(const fs::path& dir, const std::vector<std::string>& args) {
  return git_sync_input(dir, args, {});
}

Result<std::string> git_sync_input(const fs::path& dir, const std::vector<std::string>& args,
                                   std::string_view input) {
  std::vector<std::string> argv{"git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const bool feed = !input.empty();
  TRY_ASSIGN(auto child, spawn(argv, /*capture=*/true, /*own_group=*/false, feed));
  std::thread writer;
  if (feed) {
    // Written beside the reading, so that neither side waits on a full pipe.
    writer = std::thread([fd = child.in_fd, input] {
      // A child that stops reading gives EPIPE here, not a SIGPIPE that would
      // end the test binary.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      std::size_t done = 0;
      while (done < input.size()) {
        ssize_t n = ::write(fd, input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  std::string out, err;
  drain(child.out_fd, child.err_fd, out, err);
  if (writer.joinable()) writer.join();
  ::close(child.out_fd);
  ::close(child.err_fd);
  int code = wait_exit(child.pid);
  if (code != 0) {
    return Err(command_text(argv) + " exited with " + std::to_string(code) + ": " +
               trim_newlines(err));
  }
  return trim_newlines(std::move(out));
}

Result<std::unique_ptr<GitDaemon>> GitDaemon::start(fs::path base_path, bool receive_pack) {
  // The port is found free and then bound by the daemon; another process may
  // take it in between, so a daemon that dies at once is retried on a new port.
  Error last("git daemon did not start");
  for (int attempt = 0; attempt < 5; ++attempt) {
    TRY_ASSIGN(auto port, free_port());
    std::vector<std::string> argv{"git",
                                  "daemon",
                                  "--reuseaddr",
                                  "--export-all",
                                  "--informative-errors",
                                  "--base-path=" + base_path.string(),
                                  "--listen=127.0.0.1",
                                  "--port=" + std::to_string(port)};
    if (receive_pack) argv.emplace_back("--enable=receive-pack");
    argv.push_back(base_path.string());
    TRY_ASSIGN(auto child, spawn(argv, /*capture=*/false, /*own_group=*/true));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
        exited = true;
        break;
      }
      if (accepts(port)) {
        return std::unique_ptr<GitDaemon>(new GitDaemon(std::move(base_path), child.pid, port));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited) {
      stop_group(child.pid);
      return Err("git daemon on port " + std::to_string(port) + " did not accept connections");
    }
    ::kill(-child.pid, SIGKILL);
    last = Error("git daemon on port " + std::to_string(port) + " exited at start");
  }
  return Err(std::move(last));
}

GitDaemon::~GitDaemon() { stop_group(pid_); }

}  // namespace korvel::testing
