// The scheduled task as the daemon's service: every operation is one
// schtasks.exe run with the argument list of schtasks.h.
#include <fmt/format.h>

#include "config/paths.h"
#include "platform/daemon_process.h"
#include "service/backend.h"
#include "service/schtasks.h"
#include "util/async/co_try.h"
#include "util/path_text.h"

namespace korvel::service {

namespace {

using boost::asio::awaitable;

class SchtasksBackend final : public ServiceBackend {
 public:
  SchtasksBackend(config::Paths paths, std::filesystem::path exe)
      : paths_(std::move(paths)), exe_(std::move(exe)) {}

  std::string_view name() const override { return "schtasks"; }
  std::string description() const override {
    return fmt::format("Windows scheduled task {}", kServiceTaskName);
  }

  awaitable<Status> install() override {
    CO_TRY(config::ensure_dirs(paths_));
    std::filesystem::path exe = exe_;
    if (exe.empty()) {
      auto running = platform::current_executable();
      if (!running.ok())
        co_return Err(std::move(running).error().context("resolving current korvel.exe path"));
      exe = std::move(*running);
    }
    // Refused before schtasks.exe runs: no task with a broken command line.
    CO_TRY(check_service_exe_path(exe, "task"));
    CO_TRY(co_await run_schtasks(schtasks_create_args(util::path_to_utf8(exe))));
    co_return Status();
  }

  awaitable<Result<bool>> installed() override {
    auto queried = co_await run_schtasks(schtasks_exists_args());
    if (queried.ok()) co_return true;
    if (names_missing_task(queried.error())) co_return false;
    co_return Err(std::move(queried).error());
  }

  awaitable<Result<bool>> uninstall() override {
    auto deleted = co_await run_schtasks(schtasks_delete_args());
    if (deleted.ok()) co_return true;
    if (names_missing_task(deleted.error())) co_return false;
    co_return Err(std::move(deleted).error());
  }

  awaitable<Status> start() override {
    CO_TRY(co_await run_schtasks(schtasks_run_args()));
    co_return Status();
  }

  awaitable<Status> stop() override {
    auto ended = co_await run_schtasks(schtasks_end_args());
    if (!ended.ok() && !names_stopped_or_missing_task(ended.error()))
      co_return Err(std::move(ended).error());
    co_return Status();
  }

  // "/Run" alone leaves a running instance as it is (the task scheduler starts
  // no second one), which would keep the old daemon, or the old executable
  // after an install or an update, running under a report of a restart.
  awaitable<Status> restart() override {
    CO_TRY(co_await stop());
    co_return co_await start();
  }

  awaitable<Result<ServiceStatus>> status() override {
    CO_TRY_ASSIGN(std::string listing, co_await run_schtasks(schtasks_listing_args()));
    // The listing is the state: passed on whole, never read field by field.
    co_return ServiceStatus{listing, listing};
  }

  awaitable<std::optional<long>> daemon_pid() override { co_return std::nullopt; }
  bool knows_daemon_pid() const override { return false; }

  // A logon task has no linger to ask for.
  awaitable<Status> keep_running_after_logout() override { co_return Status(); }

 private:
  config::Paths paths_;
  std::filesystem::path exe_;
};

}  // namespace

std::unique_ptr<ServiceBackend> make_schtasks_backend(const config::Paths& paths,
                                                      std::filesystem::path executable) {
  return std::make_unique<SchtasksBackend>(paths, std::move(executable));
}

}  // namespace korvel::service
