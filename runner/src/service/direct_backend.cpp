// The direct backend, for hosts without a user service manager: `korvel __run`
// as a detached process in a session of its own, its output appended to
// logs/daemon.log, its pid in the runtime folder. "Installed" is a small file
// beside the pidfile naming the executable to run.
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <fstream>

#include "ipc/daemon_probe.h"
#include "platform/atomic_file.h"
#include "platform/daemon_process.h"
#include "platform/file_lock.h"
#include "platform/os_error.h"
#include "service/backend.h"
#include "util/async/clock.h"
#include "util/async/co_try.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::service {

namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

constexpr auto kKillGrace = 2s;
constexpr auto kExitPoll = 50ms;

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text;
}

class DirectBackend final : public ServiceBackend {
 public:
  DirectBackend(config::Paths paths, std::filesystem::path exe, std::chrono::milliseconds grace)
      : paths_(std::move(paths)), exe_(std::move(exe)), stop_grace_(grace) {}

  std::string_view name() const override { return "direct"; }
  std::string description() const override {
    return "korvel service (direct backend, no user service manager)";
  }

  awaitable<Status> install() override {
    CO_TRY(check_service_exe_path(exe_));
    CO_TRY(config::ensure_dirs(paths_));
    Status written = platform::write_atomic(marker_path(), util::path_to_utf8(exe_) + "\n",
                                            platform::Access::owner_only);
    if (!written.ok())
      co_return Err(std::move(written).error().context(
          fmt::format("writing {}", util::path_to_utf8(marker_path()))));
    co_return Status();
  }

  awaitable<Result<bool>> installed() override {
    std::error_code ec;
    bool exists = std::filesystem::exists(marker_path(), ec);
    if (ec)
      co_return Err(Error(ec.message())
                        .context(fmt::format("reading {}", util::path_to_utf8(marker_path()))));
    co_return exists;
  }

  awaitable<Result<bool>> uninstall() override {
    std::error_code ec;
    bool removed = std::filesystem::remove(marker_path(), ec);
    if (ec)
      co_return Err(Error(ec.message())
                        .context(fmt::format("removing {}", util::path_to_utf8(marker_path()))));
    co_return removed;
  }

  awaitable<Status> start() override {
    CO_TRY_ASSIGN(platform::FileLock lock, locked());
    CO_TRY(co_await platform::async_lock(lock));
    co_return start_locked();
  }

  awaitable<Status> stop() override {
    CO_TRY_ASSIGN(platform::FileLock lock, locked());
    CO_TRY(co_await platform::async_lock(lock));
    co_return co_await stop_locked();
  }

  awaitable<Status> restart() override {
    CO_TRY_ASSIGN(platform::FileLock lock, locked());
    CO_TRY(co_await platform::async_lock(lock));
    CO_TRY(co_await stop_locked());
    co_return start_locked();
  }

  awaitable<Result<ServiceStatus>> status() override {
    ServiceStatus status;
    std::optional<platform::ProcessIdentity> recorded = read_record();
    std::string log = util::path_to_utf8(log_path());
    if (recorded && ours(*recorded)) {
      status.state = "active";
      status.text = fmt::format("korvel daemon (direct backend): active, pid {}\nlog: {}",
                                recorded->pid, log);
      co_return status;
    }
    std::string beside = unmanaged_daemon_note();
    if (recorded) {
      const pid_t pid = recorded->pid;
      // Left for the next start or stop, which hold the service lock.
      status.state = "failed";
      // A live process there is a stranger that took the number over; saying
      // our daemon of that pid exited would send the user after it.
      const std::string why =
          platform::process_running(pid)
              ? fmt::format("the pid file names pid {}, which is not this folder's daemon", pid)
              : fmt::format("the daemon of pid {} exited without being stopped", pid);
      status.text = fmt::format(
          "korvel daemon (direct backend): failed, not running: {} (the pid file is stale){}\nlog: "
          "{}",
          why, beside, log);
    } else {
      std::error_code ec;
      bool is_installed = std::filesystem::exists(marker_path(), ec);
      if (ec)
        co_return Err(platform::os_error(ec.value())
                          .context(fmt::format("reading {}", util::path_to_utf8(marker_path()))));
      status.state = "inactive";
      status.text = fmt::format("korvel daemon (direct backend): inactive{}{}\nlog: {}",
                                is_installed ? "" : ", not installed", beside, log);
    }
    co_return status;
  }

  // A stop removes the pid file only once its daemon is gone: between the two
  // the daemon reads as exited of itself. Under the service lock no stop is
  // half done.
  awaitable<Result<ServiceStatus>> settled_status() override {
    CO_TRY_ASSIGN(platform::FileLock lock, locked());
    CO_TRY(co_await platform::async_lock(lock));
    co_return co_await status();
  }

  awaitable<Status> keep_running_after_logout() override { co_return Status(); }

  awaitable<std::optional<long>> daemon_pid() override {
    std::optional<platform::ProcessIdentity> recorded = read_record();
    if (recorded && ours(*recorded)) co_return recorded->pid;
    co_return std::nullopt;
  }

 private:
  std::filesystem::path marker_path() const { return paths_.runtime_dir / "service.direct"; }
  std::filesystem::path pid_path() const { return paths_.runtime_dir / "daemon.pid"; }
  std::filesystem::path lock_path() const { return paths_.runtime_dir / ".service.lock"; }
  std::filesystem::path log_path() const { return paths_.data_dir / "logs" / "daemon.log"; }

  std::filesystem::path endpoint() const { return config::ipc_socket_path(paths_); }

  // The pid file names the daemon a start of ours spawned: its id, start
  // time and boot, taken before that id could pass to anyone else, so the
  // daemon is known as ours from the moment the spawn returns, whatever it
  // has or has not done yet, and a number that went to another process since
  // never is. A pid file of an older korvel holds the id alone: that one is
  // ours only while the daemon itself says so (its instance lock and record).
  bool ours(const platform::ProcessIdentity& recorded) const {
    if (!recorded.boot_id.empty()) return platform::identity_running(recorded);
    return ipc::locked_daemon_pid(endpoint()) == recorded.pid &&
           platform::session_leader_running(recorded.pid);
  }

  // The identity to signal: the recorded one, or for a pid file of an older
  // korvel, the process that holds the lock now.
  std::optional<platform::ProcessIdentity> identified(
      const platform::ProcessIdentity& recorded) const {
    if (!ours(recorded)) return std::nullopt;
    if (!recorded.boot_id.empty()) return recorded;
    std::optional<platform::ProcessIdentity> now = platform::identify_process(recorded.pid);
    // Checked again after the identity was taken: it is still the lock holder.
    if (!now || !ours(recorded)) return std::nullopt;
    return now;
  }

  std::string unmanaged_daemon_note() const {
    std::optional<long> other = ipc::locked_daemon_pid(endpoint());
    if (!other) return "";
    return fmt::format("; a daemon not started by the service runs as pid {}", *other);
  }

  Result<platform::FileLock> locked() const {
    TRY(config::ensure_dirs(paths_));
    auto lock = platform::FileLock::open(lock_path());
    if (!lock.ok())
      return Err(std::move(lock).error().context(
          fmt::format("opening service lock {}", util::quoted(util::path_to_utf8(lock_path())))));
    return lock;
  }

  // "PID START_TICKS BOOT_ID", or an older korvel's "PID".
  std::optional<platform::ProcessIdentity> read_record() const {
    auto text = read_small_file(pid_path());
    if (!text) return std::nullopt;
    std::vector<std::string_view> words = util::split_white_space(*text);
    if (words.size() != 1 && words.size() != 3) return std::nullopt;
    platform::ProcessIdentity recorded;
    if (!parse_number(words[0], recorded.pid) || recorded.pid <= 1) return std::nullopt;
    if (words.size() == 1) return recorded;
    if (!parse_number(words[1], recorded.start_ticks) || words[2].empty()) return std::nullopt;
    recorded.boot_id = std::string(words[2]);
    return recorded;
  }

  template <typename T>
  static bool parse_number(std::string_view digits, T& out) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return ec == std::errc() && end == digits.data() + digits.size();
  }

  Status start_locked() {
    std::optional<platform::ProcessIdentity> running = read_record();
    if (running && ours(*running)) return {};
    auto marker = read_small_file(marker_path());
    if (!marker)
      return Err(Error("the korvel service is not installed; run `korvel install` first"));
    std::filesystem::path exe = util::path_from_utf8(util::trim(*marker));
    platform::DetachedCommand command;
    command.program = exe;
    command.args = {"__run"};
    command.env = {{"KORVEL_CONFIG_DIR", util::path_to_utf8(paths_.config_dir)},
                   {"KORVEL_DATA_DIR", util::path_to_utf8(paths_.data_dir)}};
    command.log_file = log_path();
    // Recorded before it may run: a start killed at any moment leaves either
    // no daemon or one the pid file names, which the next stop ends.
    auto record = [&](const platform::ProcessIdentity& started) -> Status {
      Status written = platform::write_atomic(
          pid_path(), fmt::format("{} {} {}\n", started.pid, started.start_ticks, started.boot_id),
          platform::Access::owner_only);
      if (!written.ok())
        return Err(std::move(written).error().context(
            fmt::format("writing {}", util::path_to_utf8(pid_path()))));
      return {};
    };
    auto started = platform::spawn_detached_identified(command, record);
    if (!started.ok()) {
      // A record of a program that never ran names nobody.
      std::error_code ec;
      std::filesystem::remove(pid_path(), ec);
      return Err(std::move(started).error());
    }
    return {};
  }

  // Whether that very process is gone: a number taken over by another
  // process meanwhile does not keep the wait going.
  awaitable<bool> exited_within(const platform::ProcessIdentity& who,
                                std::chrono::steady_clock::duration limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (platform::identity_running(who)) {
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      co_await async::sleep_for(kExitPoll);
    }
    co_return true;
  }

  awaitable<Status> stop_locked() {
    std::optional<platform::ProcessIdentity> recorded = read_record();
    std::optional<platform::ProcessIdentity> daemon =
        recorded ? identified(*recorded) : std::nullopt;
    if (daemon) {
      CO_TRY(platform::stop_identified_group(*daemon, platform::StopRequest::Terminate));
      if (!co_await exited_within(*daemon, stop_grace_)) {
        CO_TRY(platform::stop_identified_group(*daemon, platform::StopRequest::Kill));
        if (!co_await exited_within(*daemon, kKillGrace))
          co_return Err(Error::format("the korvel daemon (pid {}) did not exit {}", daemon->pid,
                                      platform::kAfterKill));
      }
    }
    std::error_code ec;
    std::filesystem::remove(pid_path(), ec);
    if (ec)
      co_return Err(
          Error(ec.message()).context(fmt::format("removing {}", util::path_to_utf8(pid_path()))));
    co_return Status();
  }

  config::Paths paths_;
  std::filesystem::path exe_;
  std::chrono::milliseconds stop_grace_;
};

}  // namespace

std::unique_ptr<ServiceBackend> make_direct_backend(const config::Paths& paths,
                                                    std::filesystem::path executable,
                                                    std::chrono::milliseconds stop_grace) {
  return std::make_unique<DirectBackend>(paths, std::move(executable), stop_grace);
}

}  // namespace korvel::service
