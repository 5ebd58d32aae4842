// The systemd user unit backend: every change goes through systemctl --user.
#include <fmt/format.h>

#include <charconv>

#include "platform/atomic_file.h"
#include "platform/dirs.h"
#include "platform/identity.h"
#include "service/backend.h"
#include "service/systemctl.h"
#include "service/unit_file.h"
#include "util/async/co_try.h"

namespace korvel::service {

namespace {

using boost::asio::awaitable;

// systemctl's words for a unit it does not know or that does not run.
bool names_missing_unit(const Error& e) {
  // Only the outermost message is searched. A systemctl that could not be started reports "running
  // systemctl" there, so it is not mistaken for a missing unit.
  const std::string& m = e.message();
  return m.find("not loaded") != std::string::npos ||
         m.find("does not exist") != std::string::npos || m.find("not found") != std::string::npos;
}

std::vector<std::string> user_args(std::string verb) { return {"--user", std::move(verb)}; }
// The unit name comes last here; callers append further options after it, which systemctl accepts
// in any position.
std::vector<std::string> unit_args(std::string verb) {
  return {"--user", std::move(verb), std::string(kUnitName)};
}

// Manages the service as a unit of the user's own systemd manager. Only the paths and the
// executable are stored, so each answer comes from the unit file or from a fresh systemctl call,
// and both values are used only when install renders the unit.
class SystemdBackend final : public ServiceBackend {
 public:
  SystemdBackend(config::Paths paths, std::filesystem::path exe)
      : paths_(std::move(paths)), exe_(std::move(exe)) {}

  std::string_view name() const override { return "systemd"; }
  std::string description() const override {
    return fmt::format("systemd user unit {}", kUnitName);
  }

  awaitable<Status> install() override {
    // The text and the location are worked out before anything is written, so a failure in either
    // leaves the disk as it was.
    CO_TRY_ASSIGN(std::string text, render_unit_file(exe_, paths_));
    CO_TRY_ASSIGN(std::filesystem::path unit, systemd_unit_path());
    Status made = platform::create_dir_all(unit.parent_path(), platform::Access::others_read);
    if (!made.ok())
      co_return Err(
          std::move(made).error().context(fmt::format("creating {}", unit.parent_path().string())));
    Status written = platform::write_atomic(unit, text, platform::Access::others_read);
    if (!written.ok())
      co_return Err(std::move(written).error().context(fmt::format("writing {}", unit.string())));
    // The manager must read the new file before later commands act on it. Enabling does not start
    // the unit; that is left to start().
    CO_TRY(co_await run_systemctl(user_args("daemon-reload")));
    CO_TRY(co_await run_systemctl(unit_args("enable")));
    co_return Status();
  }

  awaitable<Result<bool>> installed() override {
    CO_TRY_ASSIGN(std::filesystem::path unit, systemd_unit_path());
    std::error_code ec;
    // A missing file is plain false and sets no error code; ec reports cases such as a folder that
    // cannot be searched.
    bool exists = std::filesystem::exists(unit, ec);
    if (ec) co_return Err(Error(ec.message()).context(fmt::format("reading {}", unit.string())));
    co_return exists;
  }

  awaitable<Result<bool>> uninstall() override {
    CO_TRY_ASSIGN(std::filesystem::path unit, systemd_unit_path());
    // Disabling comes before the file is removed, while systemctl can still find the unit and drop
    // the links that enable made. A unit it does not know is fine, so a repeated uninstall gets
    // past this step.
    auto disabled = co_await run_systemctl(unit_args("disable"));
    if (!disabled.ok() && !names_missing_unit(disabled.error()))
      co_return Err(std::move(disabled).error());
    std::error_code ec;
    // Returns false without an error when there was no file, and that becomes the answer to
    // whether anything was removed.
    bool removed = std::filesystem::remove(unit, ec);
    if (ec) co_return Err(Error(ec.message()).context(fmt::format("removing {}", unit.string())));
    // Without this the manager would keep the deleted unit's definition in memory.
    CO_TRY(co_await run_systemctl(user_args("daemon-reload")));
    co_return removed;
  }

  awaitable<Status> start() override {
    CO_TRY(co_await run_systemctl(unit_args("start")));
    co_return Status();
  }

  awaitable<Status> stop() override {
    // A unit that is not loaded is already stopped, so that error counts as success. start() and
    // restart() pass the same error on.
    auto stopped = co_await run_systemctl(unit_args("stop"));
    if (!stopped.ok() && !names_missing_unit(stopped.error()))
      co_return Err(std::move(stopped).error());
    co_return Status();
  }

  awaitable<Status> restart() override {
    CO_TRY(co_await run_systemctl(unit_args("restart")));
    co_return Status();
  }

  awaitable<Result<ServiceStatus>> status() override {
    // is-active answers with the state word, and exits non-zero for every
    // state but active: only a missing word is a failure. A systemctl that
    // cannot reach the user manager says why on standard error alone, and
    // that text is no state.
    auto word = co_await run_service_tool("systemctl", unit_args("is-active"));
    if (!word.ok()) co_return Err(std::move(word).error());
    if (word->exit_code != 0 && word->stdout_text.empty())
      co_return Err(Error(fmt::format("systemctl failed: {}", word->output)));
    ServiceStatus status;
    // Reached with an empty word only when the exit code was 0, since the check above has returned
    // otherwise.
    status.state = word->stdout_text.empty() ? "unknown" : word->stdout_text;
    std::vector<std::string> status_args = unit_args("status");
    status_args.push_back("--no-pager");
    status_args.push_back("--lines=0");
    // The exit code is not checked, because systemctl status exits non-zero for a stopped unit and
    // its text is still wanted.
    auto text = co_await run_service_tool("systemctl", std::move(status_args));
    if (!text.ok()) co_return Err(std::move(text).error());
    status.text = text->output;
    co_return status;
  }

  awaitable<std::optional<long>> daemon_pid() override {
    std::vector<std::string> args = unit_args("show");
    args.push_back("--property=MainPID");
    args.push_back("--value");
    auto reply = co_await run_service_tool("systemctl", std::move(args));
    // A failed query and a stopped service look the same to the caller: no process id.
    if (!reply.ok() || reply->exit_code != 0) co_return std::nullopt;
    long pid = 0;
    const std::string& text = reply->stdout_text;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // The whole text must be a number above 1. systemctl prints 0 when the unit has no main
    // process, so "0" gives no id, as do empty text and "12x", while "1234" gives 1234.
    if (ec != std::errc() || end != text.data() + text.size() || pid <= 1) co_return std::nullopt;
    co_return pid;
  }

  awaitable<Status> keep_running_after_logout() override {
    // Lingering keeps the user's systemd manager, and with it this unit, running after the last
    // session ends. It is set per user and not per unit, so it goes through loginctl with the
    // numeric user id.
    std::vector<std::string> linger_args{"enable-linger",
                                         std::to_string(platform::current_user_id())};
    auto reply = co_await run_service_tool("loginctl", std::move(linger_args));
    if (!reply.ok()) co_return Err(std::move(reply).error());
    if (reply->exit_code != 0)
      co_return Err(Error(fmt::format("loginctl failed: {}", reply->output)));
    co_return Status();
  }

 private:
  config::Paths paths_;
  std::filesystem::path exe_;
};

}  // namespace

std::unique_ptr<ServiceBackend> make_systemd_backend(const config::Paths& paths,
                                                     std::filesystem::path executable) {
  return std::make_unique<SystemdBackend>(paths, std::move(executable));
}

}  // namespace korvel::service
