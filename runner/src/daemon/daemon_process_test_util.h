// `korvel __run` (or any korvel command) as a child process for the tests
// that need a real daemon: its own folders, its standard error in a file.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/paths.h"
#include "daemon/daemon_test_support.h"
#include "ipc/client.h"
#include "ipc/endpoint.h"
#include "util/async/runtime.h"
#ifdef _WIN32
#include <cwctype>

#include "testing/support/child_process.h"
#include "testing/support/console_event.h"
#include "util/path_text.h"
#else
#include "testing/support/tied_start.h"
extern char** environ;
#endif

namespace korvel::daemon {

using test::DaemonDirs;

// How long a test waits for a daemon it asked to stop (or killed): longer
// than the stop may take by its own bounds (six steps of at most 5 s each,
// then what its agents left), so that a slow but sound stop on a loaded
// machine, under wine above all, is not taken for a hang.
inline constexpr std::chrono::seconds kStopWait{60};

// The fixture of the tests that run the daemon as a process: a fake cloud
// that holds a poll for half a second. With `adopt_orphans` (Linux) this
// process becomes the subreaper of what a killed daemon leaves running, so
// that a test can see it end.
class DaemonProcessTest : public ::testing::Test {
 protected:
  explicit DaemonProcessTest(bool adopt_orphans = true) : adopt_orphans_(adopt_orphans) {}
  void SetUp() override {
#ifndef _WIN32
    if (adopt_orphans_) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
    testing::FakeCloudOptions options;
    options.poll_hold = std::chrono::milliseconds(500);
    cloud_ = std::make_unique<testing::FakeCloud>(options);
    ASSERT_TRUE(cloud_->start().ok());
  }
  void TearDown() override { cloud_->stop(); }

  std::unique_ptr<testing::FakeCloud> cloud_;

 private:
  bool adopt_orphans_;
};

// The daemon as a child process, its standard error in a file.
#ifdef _WIN32
// On Windows korvel.exe under wine; a stop is a console's Ctrl+C, delivered
// as the console host delivers it.
class DaemonProcess {
 public:
  DaemonProcess(const DaemonDirs& dirs, std::vector<std::string> args,
                std::vector<std::string> env = {}, const std::string& name = "daemon")
      : log_(dirs.tmp / (name + ".log")), out_(dirs.tmp / (name + ".out")) {
    testing::ChildStart start{.program = testing::built_program(KORVEL_BINARY),
                              .args = std::move(args)};
    // None of the test's own KORVEL_ variables reaches the daemon.
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
      std::wstring name_upper(p, std::wcschr(p + 1, L'=') ? std::wcschr(p + 1, L'=') : p);
      for (wchar_t& c : name_upper) c = static_cast<wchar_t>(std::towupper(c));
      if (name_upper.starts_with(L"KORVEL_")) {
        start.set_env.emplace_back(util::path_to_utf8(std::filesystem::path(name_upper)), "");
      }
    }
    ::FreeEnvironmentStringsW(block);
    for (const std::string& e : env) {
      const size_t eq = e.find('=');
      start.set_env.emplace_back(e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1));
    }
    start.set_env.emplace_back("KORVEL_CONFIG_DIR", util::path_to_utf8(dirs.paths.config_dir));
    start.set_env.emplace_back("KORVEL_DATA_DIR", util::path_to_utf8(dirs.paths.data_dir));
    start.set_env.emplace_back("KORVEL_LOG", "debug");
    start.stdout_file = out_;
    start.stderr_file = log_;
    child_.emplace(testing::Child::start(start));
  }
  long pid() const { return static_cast<long>(child_->pid()); }
  // Asks the daemon to stop, as a console's Ctrl+C does.
  void stop() const { (void)testing::ConsoleEvent::deliver(child_->pid(), CTRL_C_EVENT); }
  // The exit status of a process kill() ended.
  static constexpr int kKilled = 1;
  // Ends it at once, as the system ends a process.
  void kill() const {
    HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, child_->pid());
    if (h == nullptr) return;
    ::TerminateProcess(h, 1);
    ::CloseHandle(h);
  }
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (!status_ && child_->ended(static_cast<unsigned long>(limit.count()))) {
      status_ = static_cast<int>(child_->wait().exit_code);
    }
    return status_;
  }
  std::string log() const { return read(log_); }
  std::string output() const { return read(out_); }

 private:
  static std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path log_;
  std::filesystem::path out_;
  std::optional<testing::Child> child_;  // ended, if it still runs, when destroyed
  std::optional<int> status_;
};
#else
class DaemonProcess {
 public:
  // `env` sets (NAME=value) or, without "=", removes variables of ours; the
  // process's output files are named after `name`.
  DaemonProcess(const DaemonDirs& dirs, std::vector<std::string> args,
                std::vector<std::string> env = {}, const std::string& name = "daemon")
      : DaemonProcess(dirs.paths, dirs.tmp.path(), std::move(args), std::move(env), name) {}
  // The same with the folders named (a process that does not own them).
  DaemonProcess(const config::Paths& paths, const std::filesystem::path& tmp,
                std::vector<std::string> args, std::vector<std::string> env,
                const std::string& name)
      : log_(tmp / (name + ".log")), out_(tmp / (name + ".out")) {
    std::vector<std::string> argv = {KORVEL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env_storage;
    auto overridden = [&env](std::string_view v) {
      for (const std::string& e : env) {
        const std::string key = e.substr(0, e.find('='));
        if (v.starts_with(key + "=")) return true;
      }
      return false;
    };
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (v.starts_with("KORVEL_") || overridden(v)) continue;
      env_storage.emplace_back(v);
    }
    for (const std::string& e : env) {
      if (e.find('=') != std::string::npos) env_storage.push_back(e);
    }
    env_storage.push_back("KORVEL_CONFIG_DIR=" + paths.config_dir.string());
    env_storage.push_back("KORVEL_DATA_DIR=" + paths.data_dir.string());
    env_storage.push_back("KORVEL_LOG=debug");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Killed with the test, however the test ends: nothing of it outlives a
    // test binary killed from outside.
    pid_ = testing::spawn_tied(argv, env_storage, &actions);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~DaemonProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Only while the daemon is ours to signal: once reaped, its pid may be
  // another process's (the system hands pids out again, soon on a busy one).
  void signal(int sig) const {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }
  // Asks the daemon to stop, as the service manager does.
  void stop() const { signal(SIGTERM); }
  static constexpr int kKilled = 128 + SIGKILL;
  void kill() const { signal(SIGKILL); }
  // The exit status once the process has ended, waiting at most `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int ws = 0;
      if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
        status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string output() const {
    std::ifstream in(out_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path log_;
  std::filesystem::path out_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

#endif

#ifndef _WIN32
// Children left behind by the daemon are re-parented to this process, so a
// left-over agent or helper shows as a child of ours.
inline std::vector<pid_t> our_children() {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) != 0) continue;
      if (std::stoi(line.substr(5)) == ::getpid()) out.push_back(std::stoi(name));
      break;
    }
  }
  return out;
}

#endif

// One request to the daemon's socket, as a local client sends it; none when
// the daemon cannot be reached or does not answer.
inline std::optional<ipc::Response> call_over_ipc(const config::Paths& paths,
                                                  ipc::Request request) {
  async::Runtime rt(1);
  auto call = [&]() -> boost::asio::awaitable<std::optional<ipc::Response>> {
    auto conn = co_await ipc::ipc_connect(co_await boost::asio::this_coro::executor,
                                          config::ipc_socket_path(paths));
    if (!conn.ok()) co_return std::nullopt;
    ipc::CallOptions options;
    options.limit = std::chrono::seconds(10);
    auto reply = co_await ipc::ipc_call(*conn, std::move(request), options);
    if (!reply.ok()) co_return std::nullopt;
    co_return std::move(reply).value();
  };
  return rt.block_on(call());
}

// The daemon's status over its socket, as a local client sees it.
inline std::optional<ipc::StatusSnapshot> status_over_ipc(const config::Paths& paths) {
  auto reply = call_over_ipc(paths, ipc::request::StatusGet{});
  if (!reply) return std::nullopt;
  const auto* status = std::get_if<ipc::response::Status>(&*reply);
  if (!status) return std::nullopt;
  return status->snapshot;
}

// Whether the status shows `runners` runners, each of them (and so the
// daemon) connected or not as `connected` says, within `limit`.
inline bool status_shows(const config::Paths& paths, std::size_t runners, bool connected,
                         std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto s = status_over_ipc(paths);
    bool shown = s && s->runners.size() == runners && s->daemon.connected == connected;
    if (shown) {
      for (const auto& r : s->runners) shown = shown && r.connected == connected;
    }
    if (shown) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

#ifndef _WIN32
// True once `pid` no longer runs in group `pgid`: it is gone, a zombie, or
// the number now belongs to some other process.
inline bool gone_from_group(long pid, long pgid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  auto close = line.rfind(')');
  if (close == std::string::npos) return true;
  std::istringstream rest(line.substr(close + 1));
  char state = 0;
  long ppid = 0, group = 0;
  rest >> state >> ppid >> group;
  return state == 'Z' || state == 'X' || group != pgid;
}

// Reaps the children of ours that have ended: what a killed daemon left
// behind was re-parented to this process.
inline void reap_ended_children() {
  for (pid_t child : our_children()) ::waitpid(child, nullptr, WNOHANG);
}

#endif

inline bool eventually_within(const std::function<bool()>& done, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

#ifndef _WIN32
// True once nothing the daemon started runs on as a child of this process.
// What the daemon killed as it stopped (a git, an agent's helper) may still be
// dying when the daemon has exited, re-parented here: it is reaped as it ends.
inline bool no_children_left(std::chrono::seconds bound = std::chrono::seconds(30)) {
  return eventually_within(
      [] {
        reap_ended_children();
        return our_children().empty();
      },
      bound);
}

#endif

}  // namespace korvel::daemon
