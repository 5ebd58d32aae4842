// Helpers for this folder's tests (not part of the library).
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "util/async/runtime.h"
#include "util/async/timeout.h"

namespace korvel::platform::test {

using namespace std::chrono_literals;

// Runs a test body on the runtime. A body that hangs fails the test instead of
// stalling the suite (a bound on a fault, not a timing assertion).
template <typename T>
T run(async::Runtime& rt, boost::asio::awaitable<T> body) {
  auto r = rt.block_on(
      async::with_timeout(std::move(body), std::chrono::seconds(60), async::RealClock::instance()));
  if (!r) throw std::runtime_error("test body did not finish");
  return std::move(*r);
}

// True once /proc no longer lists `pid` (our own child has been reaped), polling
// for up to 20 s.
inline bool eventually_reaped(pid_t pid) {
  auto path = std::filesystem::path("/proc") / std::to_string(pid);
  for (int i = 0; i < 4000; ++i) {
    if (!std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// True once `pid` (not our child: reaped by whoever adopted it, perhaps
// late) is gone or a zombie, polling for up to 20 s.
inline bool eventually_dead(pid_t pid) {
  auto path = std::filesystem::path("/proc") / std::to_string(pid) / "stat";
  for (int i = 0; i < 4000; ++i) {
    std::ifstream in(path);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto paren = stat.rfind(')');
    if (!in || paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Ends a stray process a test left behind on purpose (an escaped grandchild
// running `comm`, "sleep" by default), only while its number still names such
// a process: one that has ended may have handed its number to a process of
// another test running beside this one. Held by a pidfd across the check.
inline void kill_stray(const std::string& pid_text, std::string_view comm = "sleep") {
  pid_t pid = 0;
  try {
    pid = std::stoi(pid_text);
  } catch (...) {
    return;
  }
  if (pid <= 1) return;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
  if (fd < 0) return;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t open = stat.find('('), close = stat.rfind(')');
  const bool running = open != std::string::npos && close != std::string::npos &&
                       close + 2 < stat.size() && stat[close + 2] != 'Z';
  if (running && std::string_view(stat).substr(open + 1, close - open - 1) == comm)
    (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0u);
  ::close(fd);
}

}  // namespace korvel::platform::test
