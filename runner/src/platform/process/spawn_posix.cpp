// Two ways to start a child, both ending in the same state: a new process group
// led by the child, default signal dispositions, an empty signal mask, the three
// standard descriptors installed and every other descriptor closed on exec.
//
// posix_spawn is the normal path. It cannot set PR_SET_PDEATHSIG, so children
// that ask for a death signal (the agents) get a child side of our own, which
// calls only async-signal-safe functions until execve, on a plan prepared
// before the start so that it allocates nothing. It is started the way
// posix_spawn starts its own: clone(CLONE_VM | CLONE_VFORK) on a stack of its
// own, the parent held until the child has run execve or exited. A fork would
// copy the page tables of a multi-threaded daemon and make every thread's next
// writes fault: measured, that was most of an agent's start (13 ms against
// 1 ms for posix_spawn of the same program on a loaded machine). The child
// shares the parent's memory, so it writes nothing of the parent's but errno
// (the suspended parent does not read it) and the report pipe. g++'s sanitizer
// builds fork instead (see kShareMemory).
#include "platform/process/spawn_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/os_error.h"
#include "platform/process/pidfd_posix.h"

namespace korvel::platform::detail {

namespace {

std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

void reap_blocking(pid_t pid) {
  // Only for a child known to have exited or been sent SIGKILL: returns at once.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The pidfd is what the event loop watches for the exit and what makes signals
// and waits immune to pid reuse. Nobody else reaps our children, so the pid
// still names our child here.
Result<Spawned> watch(pid_t pid) {
  int fd = pidfd_open(pid, kPidfdNonBlock);
  if (fd < 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    reap_blocking(pid);
    return Err(Error::format("cannot watch the started child: {}", os_error_text(err)));
  }
  Spawned s;
  s.pid = pid;
  s.pidfd = UniqueFd(fd);
  return s;
}

Result<Spawned> spawn_with_posix_spawn(const SpawnRequest& r) {
  auto argv = c_strings(r.argv);
  auto envp = c_strings(r.envp);

  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr)) return Err(os_error(rc));
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions)) {
    posix_spawnattr_destroy(&attr);
    return Err(os_error(rc));
  }

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  int rc = posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (!rc) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (!rc) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (!rc) rc = posix_spawnattr_setsigdefault(&attr, &all);
  for (int i = 0; i < 3 && !rc; ++i) {
    if (r.child_fds[i] >= 0) rc = posix_spawn_file_actions_adddup2(&actions, r.child_fds[i], i);
  }
  if (!rc && r.cwd) rc = posix_spawn_file_actions_addchdir_np(&actions, r.cwd->c_str());
  // Descriptors other libraries opened without O_CLOEXEC must not leak either: a
  // leaked pipe end would keep another child's output from ever ending.
  if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = -1;
  if (!rc) rc = posix_spawn(&pid, r.path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc) return Err(os_error(rc));
  return watch(pid);
}

// What the forked child tells the parent when it cannot reach execve.
struct ChildReport {
  int step;
  int error;
};
enum Step : int { kSetPgid = 1, kDeathSignal, kRedirect, kChdir, kExec };

const char* step_text(int step) {
  switch (step) {
    case kSetPgid:
      return "creating the process group";
    case kDeathSignal:
      return "setting the parent death signal";
    case kRedirect:
      return "installing the standard streams";
    case kChdir:
      return "entering the working directory";
    default:
      return nullptr;
  }
}

// Everything the child needs, prepared before fork so the child allocates nothing.
struct ForkPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  int fds[3];
  int death_signal;
  pid_t parent;
  int report_fd;
  struct sigaction default_action;
  sigset_t empty_mask;
};

[[noreturn]] void child_fail(const ForkPlan& p, int step, int err) {
  ChildReport report{step, err};
  ssize_t ignored = ::write(p.report_fd, &report, sizeof report);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void child_main(const ForkPlan& p) {
  // All signals are blocked (the parent blocked them around fork), so no handler
  // of the parent can run here; reset the dispositions before unblocking.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &p.default_action, nullptr);
  }
  if (::setpgid(0, 0) != 0) child_fail(p, kSetPgid, errno);
  if (::prctl(PR_SET_PDEATHSIG, p.death_signal) != 0) child_fail(p, kDeathSignal, errno);
  // The parent may have died before the death signal was armed.
  if (::getppid() != p.parent) ::_exit(127);
  for (int i = 0; i < 3; ++i) {
    int fd = p.fds[i];
    if (fd < 0) continue;
    int rc = fd == i ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, i);
    if (rc < 0) child_fail(p, kRedirect, errno);
  }
  if (p.cwd && ::chdir(p.cwd) != 0) child_fail(p, kChdir, errno);
  // Marks rather than closes, so the report pipe stays usable until execve.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::sigprocmask(SIG_SETMASK, &p.empty_mask, nullptr);
  ::execve(p.path, p.argv, p.envp);
  child_fail(p, kExec, errno);
}

// g++'s sanitizer builds fork instead: their interceptors assume a forked
// copy. clang's ASan build keeps the shared-memory child, which its runtime
// runs correctly; it only warns, at each start, that it ignores the child's
// stack ("ASan is ignoring requested __asan_handle_no_return").
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kShareMemory = false;
#else
constexpr bool kShareMemory = true;
#endif

int clone_entry(void* plan) { child_main(*static_cast<const ForkPlan*>(plan)); }

// Starts child_main(plan); returns its pid, or -1 with `err` set.
pid_t start_child(ForkPlan& plan, int& err) {
  if (!kShareMemory) {
    pid_t pid = ::fork();
    if (pid == 0) child_main(plan);
    err = errno;
    return pid;
  }
  // child_main's frames and what execve's wrapper needs; the stack grows down.
  constexpr std::size_t kStackBytes = 64 * 1024;
  void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    err = errno;
    return -1;
  }
  pid_t pid = ::clone(clone_entry, static_cast<char*>(stack) + kStackBytes,
                      CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  err = errno;
  // The child has left the stack: it is past execve or gone.
  ::munmap(stack, kStackBytes);
  return pid;
}

Result<Spawned> spawn_with_fork(const SpawnRequest& r) {
  auto argv = c_strings(r.argv);
  auto envp = c_strings(r.envp);

  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return Err(last_os_error());
  UniqueFd report_read(report_pipe[0]);
  UniqueFd report_write(report_pipe[1]);

  ForkPlan plan{};
  plan.path = r.path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = r.cwd ? r.cwd->c_str() : nullptr;
  for (int i = 0; i < 3; ++i) plan.fds[i] = r.child_fds[i];
  plan.death_signal = *r.death_signal;
  plan.parent = ::getpid();
  plan.report_fd = report_write.get();
  plan.default_action.sa_handler = SIG_DFL;
  sigemptyset(&plan.default_action.sa_mask);
  sigemptyset(&plan.empty_mask);

  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int fork_errno = 0;
  pid_t pid = start_child(plan, fork_errno);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  report_write.reset();
  if (pid < 0) return Err(os_error(fork_errno));

  // Blocks only until the child has run execve (end of file) or reported why not.
  ChildReport report{};
  ssize_t n;
  do {
    n = ::read(report_read.get(), &report, sizeof report);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return watch(pid);

  int read_errno = errno;
  if (n != static_cast<ssize_t>(sizeof report)) ::kill(pid, SIGKILL);
  reap_blocking(pid);
  if (n < 0) {
    return Err(Error::format("reading the child's start report: {}", os_error_text(read_errno)));
  }
  if (n != static_cast<ssize_t>(sizeof report))
    return Err("the child's start report was cut short");
  Error e = os_error(report.error);
  if (const char* step = step_text(report.step)) e = std::move(e).context(step);
  return Err(std::move(e));
}

}  // namespace

Result<Spawned> spawn_process(const SpawnRequest& request) {
  if (request.death_signal) return spawn_with_fork(request);
  return spawn_with_posix_spawn(request);
}

}  // namespace korvel::platform::detail
