// Test helpers: capture this process's standard streams around a call, and
// run a program with pipes for its output.
#pragma once

#include <unistd.h>
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#endif

#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include "testing/support/program_start.h"
#include "testing/support/temp_dir.h"
#endif

namespace korvel::cli::test_util {

struct Captured {
  int status = 0;
  std::string out;
  std::string err;
};

inline std::string read_file(std::FILE* f) {
  std::string text;
  std::rewind(f);
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
  return text;
}

// Runs `f` with file descriptors 1 and 2 sent to temporary files.
inline Captured capture_output(const std::function<int()>& f) {
  std::fflush(stdout);
  std::fflush(stderr);
  int saved_out = ::dup(1);
  int saved_err = ::dup(2);
  std::FILE* out = korvel::testing::scratch_file();
  std::FILE* err = korvel::testing::scratch_file();
  ::dup2(::fileno(out), 1);
  ::dup2(::fileno(err), 2);
  Captured c;
  c.status = f();
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  c.out = read_file(out);
  c.err = read_file(err);
  std::fclose(out);
  std::fclose(err);
  return c;
}

#ifndef _WIN32
// Runs `argv` (argv[0] is the program's path) with standard input from
// /dev/null (or, when `stdin_text` is given, a pipe holding that text) and
// `extra_env` ("NAME=value") added to this process's environment; collects
// both output streams and the exit status (128 + the signal number when it
// was killed). With `stdout_closed`, standard output is a pipe whose reading
// end is already closed, as when `korvel ... | head -0`.
inline Captured run_program_binary(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& extra_env = {},
                                   const std::string* stdin_text = nullptr,
                                   bool stdout_closed = false) {
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    return Captured{-1, {}, "pipe failed"};
  if (stdin_text && ::pipe2(in_pipe, O_CLOEXEC) != 0) return Captured{-1, {}, "pipe failed"};
  if (stdout_closed) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  korvel::testing::ProgramStart start{.argv = argv, .stdin_fd = in_pipe[0],
                                      .stdout_fd = out_pipe[1], .stderr_fd = err_pipe[1]};
  if (!stdin_text) start.stdin_file = "/dev/null";
  for (const auto& e : extra_env) {
    const std::size_t eq = e.find('=');
    start.set_env.emplace_back(e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1));
  }
  pid_t pid = -1;
  try {
    pid = korvel::testing::start_program(start);
  } catch (const std::exception&) {
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (stdin_text) {
    // Small answers fit the pipe's buffer; the child reads them when it asks.
    ::close(in_pipe[0]);
    if (pid > 0) (void)!::write(in_pipe[1], stdin_text->data(), stdin_text->size());
    ::close(in_pipe[1]);
  }
  Captured c;
  if (pid < 0) {
    if (out_pipe[0] >= 0) ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return Captured{-1, {}, "spawn failed"};
  }
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&c.out, &c.err};
  int open = out_pipe[0] >= 0 ? 2 : 1;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  c.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return c;
}

// Runs `f` in a forked child whose standard error goes to a pipe; yields the
// child's exit status and what it wrote there.
inline Captured run_in_child(const std::function<void()>& f) {
  int err_pipe[2];
  if (::pipe(err_pipe) != 0) return Captured{-1, {}, "pipe failed"};
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(err_pipe[0]);
    ::dup2(err_pipe[1], 2);
    f();
    ::_exit(0);
  }
  ::close(err_pipe[1]);
  Captured c;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    c.err.append(buf, static_cast<std::size_t>(n));
  }
  ::close(err_pipe[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  c.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return c;
}
#endif

}  // namespace korvel::cli::test_util
