/*
 * Starts a program through posix_spawn after working out its path, arguments and environment in
 * the calling process. start_program collects stream redirections and attributes first, carrying
 * the first error code through the later steps, and throws only after both spawn objects are
 * destroyed. The child is not waited for: reaping it is left to the caller.
 */
#include "testing/support/program_start.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace korvel::testing {

namespace {

// A name with a slash is returned unchecked, so a missing file shows up only when posix_spawn
// fails. Otherwise the first regular, executable match wins, and empty PATH entries are skipped
// rather than read as the current directory.
std::string find_on_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  throw std::runtime_error("program \"" + name + "\" not found on PATH");
}

std::vector<std::string> environment_of(const ProgramStart& s) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  auto drop = [&env](const std::string& name) {
    std::erase_if(env, [&](const std::string& entry) {
      // The = must follow the name directly, so dropping HOME removes "HOME=/x" but keeps
      // "HOMEPAGE=y".
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
             entry[name.size()] == '=';
    });
  };
  // Removals come before settings, so a name in both lists ends up set.
  for (const auto& name : s.unset_env) drop(name);
  // A name set again, inherited or set before, keeps only its last value.
  for (const auto& [name, value] : s.set_env) {
    drop(name);
    env.push_back(name + "=" + value);
  }
  return env;
}

// The pointers lead into the strings of items, which must outlive them and stay unmodified; the
// closing null is what posix_spawn needs to find the end.
std::vector<char*> argument_pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

pid_t start_program(const ProgramStart& s) {
  if (s.argv.empty()) throw std::runtime_error("start_program: no program given");
  const std::string path = find_on_path(s.argv[0]);
  std::vector<std::string> args = s.argv;
  std::vector<std::string> env = environment_of(s);
  std::vector<char*> argv = argument_pointers(args);
  std::vector<char*> envp = argument_pointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  int rc = 0;
  auto install = [&](int target, const std::optional<std::filesystem::path>& file, int flags,
                     int fd) {
    if (rc) return;
    // A file takes precedence over a descriptor; with neither, no action is added and the stream
    // is inherited.
    if (file)
      rc = posix_spawn_file_actions_addopen(&actions, target, file->c_str(), flags, 0644);
    else if (fd >= 0)
      rc = posix_spawn_file_actions_adddup2(&actions, fd, target);
  };
  install(STDIN_FILENO, s.stdin_file, O_RDONLY, s.stdin_fd);
  install(STDOUT_FILENO, s.stdout_file, O_WRONLY | O_CREAT | O_TRUNC, s.stdout_fd);
  install(STDERR_FILENO, s.stderr_file, O_WRONLY | O_CREAT | O_TRUNC, s.stderr_fd);
  short flags = 0;
  if (s.own_group) flags |= POSIX_SPAWN_SETPGROUP;
  if (s.default_signals) flags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (!rc && flags) rc = posix_spawnattr_setflags(&attr, flags);
  // Group 0 means a new group whose id is the child's own pid, so a signal sent to -pid reaches
  // the whole group.
  if (!rc && s.own_group) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (!rc && s.default_signals) {
    sigset_t shutdown;
    sigemptyset(&shutdown);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&shutdown, sig);
    rc = posix_spawnattr_setsigdefault(&attr, &shutdown);
    sigset_t none;
    sigemptyset(&none);
    if (!rc) rc = posix_spawnattr_setsigmask(&attr, &none);
  }
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, which is why rc goes to
  // strerror below.
  if (!rc) rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + path + ": " + std::strerror(rc));
  return pid;
}

}  // namespace korvel::testing
