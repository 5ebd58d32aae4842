#include "platform/process/reaper_posix.h"

#include <errno.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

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

  void adopt(int pidfd) {
    if (reap_now(pidfd)) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = pidfd;
    if (epoll_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, pidfd, &ev) != 0) {
      // Nothing can watch it: keep the descriptor so the zombie is at least
      // bounded by the life of this process rather than reaped by a blocking wait.
      return;
    }
  }

 private:
  // True (and the descriptor closed) when the child has been reaped or cannot be.
  static bool reap_now(int pidfd) {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0 && info.si_pid == 0) return false;
    ::close(pidfd);
    return true;
  }

  void run() {
    epoll_event events[16];
    while (true) {
      int n = ::epoll_wait(epoll_fd_, events, 16, -1);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
        if (!reap_now(fd)) {
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.fd = fd;
          ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
        }
      }
    }
  }

  int epoll_fd_;
};

}  // namespace

void reap_in_background(int pidfd) {
  // Never destroyed: the thread may outlive static destruction.
  static Reaper* reaper = new Reaper();
  reaper->adopt(pidfd);
}

}  // namespace korvel::platform::detail
