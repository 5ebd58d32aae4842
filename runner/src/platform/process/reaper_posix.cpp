#include "platform/process/reaper_posix.h"

#include "platform/process/child_registry_posix.h"

#include <errno.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <thread>

namespace korvel::platform::detail {

namespace {

class Reaper {
 public:
  Reaper() : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_fd_ < 0) return;
    // Signals are for the runtime's threads; this one only waits.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([this] { run(); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void adopt(int pidfd, pid_t pid) {
    if (reap_now(pidfd, pid)) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = pack(pidfd, pid);
    if (epoll_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, pidfd, &ev) != 0) {
      // Nothing can watch it: keep the descriptor so the zombie is at least
      // bounded by the life of this process rather than reaped by a blocking wait.
      return;
    }
  }

 private:
  // True (and the descriptor closed) when the child has been reaped or cannot be.
  static std::uint64_t pack(int pidfd, pid_t pid) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(pid)) << 32) |
           static_cast<std::uint32_t>(pidfd);
  }
  static bool reap_now(int pidfd, pid_t pid) {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0 && info.si_pid == 0) return false;
    ::close(pidfd);
    detail::forget_child(pid);
    return true;
  }

  void run() {
    epoll_event events[16];
    while (true) {
      int n = ::epoll_wait(epoll_fd_, events, 16, -1);
      for (int i = 0; i < n; ++i) {
        const std::uint64_t packed = events[i].data.u64;
        const int fd = static_cast<int>(static_cast<std::uint32_t>(packed));
        const auto pid = static_cast<pid_t>(packed >> 32);
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
        if (!reap_now(fd, pid)) {
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u64 = packed;
          ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
        }
      }
    }
  }

  int epoll_fd_;
};

}  // namespace

void reap_in_background(int pidfd, pid_t pid) {
  // Never destroyed: the thread may outlive static destruction.
  static Reaper* reaper = new Reaper();
  reaper->adopt(pidfd, pid);
}

}  // namespace korvel::platform::detail
