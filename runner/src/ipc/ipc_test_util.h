// Test helpers shared by the endpoint and client tests.
#pragma once

#include <stddef.h>
#include <stdlib.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "ipc/endpoint.h"
#include "platform/dirs.h"
#include "platform/file_lock.h"
#include "platform/identity.h"
#include "platform/local_socket.h"
#include "testing/support/env.h"
#include "testing/support/temp_dir.h"
#include "util/async/runtime.h"
#include "util/async/timeout.h"

namespace korvel::ipc::testing {

// What the daemon holds before it serves its pipe, for a test's stand-in of
// it: the instance lock beside `endpoint` (its folder made first) and the
// record naming this process. Clients on Windows serve no other process.
inline platform::FileLock hold_daemon_record(const std::filesystem::path& endpoint) {
  std::error_code ec;
  std::filesystem::create_directories(endpoint.parent_path().parent_path(), ec);
  if (Status made = platform::create_private_dir(endpoint.parent_path()); !made.ok()) {
    throw std::runtime_error(made.error().full());
  }
  auto lock = platform::FileLock::open(ipc_instance_lock_file(endpoint));
  if (!lock.ok()) throw std::runtime_error(lock.error().full());
  if (!lock->try_lock().value_or(false)) throw std::runtime_error("instance lock not taken");
  DaemonInstance self;
  self.pid = platform::current_process_id();
  if (Status written = write_daemon_instance(endpoint, self); !written.ok()) {
    throw std::runtime_error(written.error().full());
  }
  return std::move(lock).value();
}

// A listener on `endpoint` and the task that serves it, for the tests' socket
// doubles. The task is cancelled and joined before the listener goes: a cancel
// reaching it later would touch the freed listener. Declare it as the double's
// last member, so the task also ends before anything else it uses goes.
class ServedListener {
 public:
  ServedListener(async::Runtime& rt, const std::filesystem::path& endpoint) : rt_(rt) {
    auto listener = ipc_listen(rt.get_executor(), endpoint);
    if (!listener) throw std::runtime_error(listener.error().full());
    listener_ = std::make_unique<platform::LocalListener>(std::move(listener).value());
  }
  ~ServedListener() {
    task_.cancel();
    rt_.block_on(task_.join());
  }
  ServedListener(const ServedListener&) = delete;
  ServedListener& operator=(const ServedListener&) = delete;

  platform::LocalListener& listener() { return *listener_; }
  // Starts the serving task, which waits on listener().
  void serve(async::awaitable<void> body) { task_ = rt_.spawn(std::move(body)); }

 private:
  async::Runtime& rt_;
  std::unique_ptr<platform::LocalListener> listener_;
  async::TaskHandle<void> task_;
};

// The socket files of these tests go beside their endpoints, never into the
// session's $XDG_RUNTIME_DIR (some tests open the socket's folder to another
// user). Cleared before main, while only this thread runs.
inline const bool kRuntimeHomeCleared = [] {
  ::korvel::testing::unset_env("XDG_RUNTIME_DIR");
  return true;
}();

// A fresh endpoint path per call; concurrent test processes never meet on one
// socket file. Only a listener creates its folder (mode 0700). They all go
// in a folder this process made for itself, removed when it exits: a pid
// names no process uniquely (two wine prefixes hand out the same small pids,
// and share the host's /tmp). On Linux that folder is in /tmp, since a socket
// file's path must stay short whatever TMPDIR is; on Windows the tests' own
// temp folder, as a pipe's name does not grow with its endpoint's path.
inline std::filesystem::path unique_endpoint(std::string_view tag = "ipc") {
#ifdef _WIN32
  static const ::korvel::testing::TempDir root;
#else
  static const ::korvel::testing::TempDir root{std::filesystem::path("/tmp")};
#endif
  static std::atomic<int> counter{0};
  return root.path() / (std::string(tag) + "-" + std::to_string(counter++)) / "runtime" /
         "korvel.sock";
}

#ifndef _WIN32
// The address of a socket file, for tests that speak raw system calls.
inline sockaddr_un socket_file_addr(const std::filesystem::path& path, socklen_t* len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long");
  std::copy(text.begin(), text.end(), addr.sun_path);
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
  return addr;
}

// Lets another user reach the socket file (its folders are 0700): for tests
// that show the peer check itself refusing that user.
inline void open_to_other_users(const std::filesystem::path& socket_file) {
  namespace fs = std::filesystem;
  fs::permissions(socket_file, fs::perms(0777));
  for (fs::path p = socket_file.parent_path(); p != "/tmp" && p.has_relative_path();
       p = p.parent_path()) {
    fs::permissions(p, fs::perms(0755));
  }
}
#endif

// Runs `body` on the runtime; a body that hangs fails the test rather than the
// whole suite (a bound on a fault, not a timing check).
template <typename T>
T run(async::Runtime& rt, async::awaitable<T> body) {
  auto r = rt.block_on(
      async::with_timeout(std::move(body), std::chrono::seconds(60), async::RealClock::instance()));
  if (!r) throw std::runtime_error("test body did not finish");
  return std::move(*r);
}

// The result of a task, for move-only results (which TaskHandle::join cannot
// hand out).
template <typename T>
class Outcome {
 public:
  // Starts `body` as a task of `rt`, keeping what it returns.
  static std::shared_ptr<Outcome> spawn(async::Runtime& rt, async::awaitable<T> body) {
    auto outcome = std::make_shared<Outcome>();
    outcome->task_ = rt.spawn(keep(outcome, std::move(body)));
    return outcome;
  }

  // Waits for the task (bounded like run()) and takes its result.
  T take(async::Runtime& rt) {
    if (!run(rt, task_.join())) throw std::runtime_error("task did not return");
    std::lock_guard lock(m_);
    return std::move(*value_);
  }

 private:
  static async::awaitable<void> keep(std::shared_ptr<Outcome> self, async::awaitable<T> body) {
    T v = co_await std::move(body);
    std::lock_guard lock(self->m_);
    self->value_.emplace(std::move(v));
  }

  std::mutex m_;
  std::optional<T> value_;
  async::TaskHandle<void> task_;
};

}  // namespace korvel::ipc::testing
