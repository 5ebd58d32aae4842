// pidfd system calls. glibc 2.36 declares its wrappers without C linkage, so
// they cannot be linked from C++; call the kernel directly.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace korvel::platform::detail {

inline constexpr unsigned kPidfdNonBlock = O_NONBLOCK;

inline int pidfd_open(pid_t pid, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags));
}

inline int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

}  // namespace korvel::platform::detail
