/*
 * Runs a program through a second copy of the test binary, so that the kernel kills it when its
 * parent ends. spawn_tied builds the command line and hands the spawn to Starter's single thread,
 * waiting for the result. In the child, tied_role arms the signal, checks the parent and replaces
 * itself with the program, keeping the pid.
 */
#include "testing/support/tied_start.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "testing/support/child_role.h"

namespace korvel::testing {
namespace {

constexpr const char* kRole = "tied";

// args: the parent's pid, then the program and its arguments.
int tied_role(const std::vector<std::string>& args) {
  if (args.size() < 2) return 127;
  // The signal must be set before the parent check: in the other order, a parent dying between the
  // two would go unnoticed. The setting survives an ordinary execv.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return 127;
  // A parent that died before the signal was set sent none.
  if (std::to_string(::getppid()) != args[0]) return 127;
  // With args {"4711", "/bin/sleep", "60"}, argv becomes {"/bin/sleep", "60", null}.
  std::vector<char*> argv;
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  // Reached only if execv fails; spawn_tied has by then returned a pid, so the caller sees this as
  // exit status 127.
  return 127;
}

const bool registered = register_child_role(kRole, tied_role);

// The thread every tied start is made from; it ends only with the process.
class Starter {
 public:
  static Starter& instance() {
    static Starter* starter = new Starter;  // never destroyed: its thread never ends
    return *starter;
  }

  // Blocks until the job has run, so a job may refer to the caller's locals. A job must not call
  // run itself: the only thread would wait for itself.
  void run(const std::function<void()>& job) {
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back([&] {
        job();
        // Held through the notify, since done_cv lives on the caller's stack and could otherwise
        // be destroyed while still being notified.
        std::lock_guard done_lock(done_mutex);
        done = true;
        done_cv.notify_one();
      });
    }
    cv_.notify_one();
    std::unique_lock done_lock(done_mutex);
    done_cv.wait(done_lock, [&] { return done; });
  }

 private:
  Starter() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mutex_);
          cv_.wait(lock, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

pid_t spawn_tied(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const posix_spawn_file_actions_t* actions) {
  (void)registered;
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec || argv.empty()) return -1;
  // getppid in the child gives the process's pid, whichever thread spawned it, so this matches.
  std::vector<std::string> role_args = {std::to_string(::getpid())};
  role_args.insert(role_args.end(), argv.begin(), argv.end());
  std::vector<std::string> full = {self};
  for (std::string& a : child_role_args(kRole, role_args)) full.push_back(std::move(a));
  std::vector<char*> a;
  // Taken only once full is complete, as growing it could move the strings.
  for (const std::string& s : full) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  std::vector<char*> e;
  for (const std::string& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = -1;
  Starter::instance().run([&] {
    if (::posix_spawn(&pid, self.c_str(), actions, nullptr, a.data(), e.data()) != 0) pid = -1;
  });
  return pid;
}

}  // namespace korvel::testing
