#include "cli/update_command.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <filesystem>

#include "cli/cli_args.h"
#include "cli/handler_support.h"
#include "cli/leaf_args.h"
#include "cli/self_update.h"
#include "cli/service_hooks.h"
#include "ipc/client.h"
#include "ipc/endpoint.h"
#include "platform/daemon_process.h"
#include "service/backend.h"
#include "util/async/clock.h"
#include "util/async/co_try.h"
#include "util/async/runtime.h"
#include "util/path_text.h"

namespace korvel::cli {

namespace {

using boost::asio::awaitable;

// The daemon answering on the socket now, as far as an update cares.
struct RunningDaemon {
  platform::ProcessImage image;
  std::optional<std::string> version;  // when its status names it
};

// Asks the socket, once and briefly, which process serves it. The peer's
// process id comes from the socket itself, so this is the daemon that answers,
// not whatever a pid file says.
awaitable<std::optional<RunningDaemon>> running_daemon(const config::Paths& paths,
                                                       const std::filesystem::path& exe) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto connection = co_await ipc::ipc_connect(ex, config::ipc_socket_path(paths));
  if (!connection.ok()) co_return std::nullopt;
  ipc::CallOptions options;
  options.limit = std::chrono::seconds(5);
  ipc::Request request = ipc::request::StatusGet{};
  auto reply = co_await ipc::ipc_call(*connection, std::move(request), options);
  if (!reply.ok()) co_return std::nullopt;
  auto* status = std::get_if<ipc::response::Status>(&*reply);
  if (!status) co_return std::nullopt;
  auto image = platform::process_image(connection->stream().peer().pid, exe);
  if (!image.ok()) co_return std::nullopt;
  RunningDaemon daemon{std::move(image).value(), std::nullopt};
  if (status->snapshot.daemon.update)
    daemon.version = status->snapshot.daemon.update->running_version;
  co_return daemon;
}

// How long a rollback waits, before it acts, for a daemon that the service
// still runs to answer.
constexpr auto kAskAgainFor = std::chrono::seconds(5);

// One more look before a rollback: a restart's wait can end before a slow
// daemon's first answer. Asked again for as long as the service names a
// daemon of its own that runs (bounded), once where it names none.
awaitable<std::optional<RunningDaemon>> ask_once_more(const config::Paths& paths,
                                                      const std::filesystem::path& exe) {
  auto backend = co_await service::make_service_backend(paths);
  const async::TimePoint deadline = async::now() + kAskAgainFor;
  for (;;) {
    if (auto daemon = co_await running_daemon(paths, exe)) co_return daemon;
    if (!backend.ok() || !(*backend)->knows_daemon_pid()) co_return std::nullopt;
    if (!(co_await (*backend)->daemon_pid()) || async::now() >= deadline) co_return std::nullopt;
    co_await async::sleep_for(std::chrono::milliseconds(250));
  }
}

// After the restart: the truth about what runs, the former executable kept
// until the new one is seen serving and put back when no daemon comes up on it.
awaitable<Status> confirm_restart(const config::Paths& paths, const std::filesystem::path& exe,
                                  const std::filesystem::path& previous,
                                  const std::string& new_version, const ReloadOutcome& reload) {
  auto daemon = co_await running_daemon(paths, exe);
  if (!daemon) daemon = co_await ask_once_more(paths, exe);
  std::error_code ec;
  if (daemon && daemon->image.is_file) {
    std::filesystem::remove(previous, ec);
    if (!reload.ok)
      co_return Err(
          Error(fmt::format("daemon restart after update did not complete cleanly: {}\n{}",
                            reload.summary, reload.detail.value_or(""))));
    write_out(fmt::format("daemon restarted on the new binary ({}).\n", reload.summary));
    co_return Status();
  }
  if (daemon) {
    // The new file is sound; the service simply starts another one.
    std::filesystem::remove(previous, ec);
    std::string runs = daemon->version ? fmt::format("v{} from {}", *daemon->version,
                                                     util::path_to_utf8(daemon->image.path))
                                       : util::path_to_utf8(daemon->image.path);
    co_return Err(Error::format(
        "the daemon was restarted, but it runs {}, not the new v{} at {} — the service starts "
        "another executable; run `{} install` to point it at this one, then `korvel restart`",
        runs, new_version, util::path_to_utf8(exe), util::path_to_utf8(exe)));
  }
  // No daemon serves on the new executable: the former one goes back.
  std::string why = fmt::format("{}\n{}", reload.summary, reload.detail.value_or(""));
  Status restored = restore_previous(previous, exe);
  if (!restored.ok())
    co_return Err(std::move(restored).error().context(
        fmt::format("no daemon came up on korvel v{} ({}), and the former executable could not "
                    "be put back",
                    new_version, why)));
  write_out("no daemon came up on the new binary; restarting on the former one...\n");
  ReloadOutcome again = co_await service_ops().reload(paths, true);
  co_return Err(Error::format(
      "no daemon came up on korvel v{}: {}\nthe former executable was put back at {}; {}",
      new_version, why, util::path_to_utf8(exe),
      again.ok
          ? fmt::format("the daemon runs on it again ({})", again.summary)
          : fmt::format("restarting on it did not complete cleanly either: {}", again.summary)));
}

awaitable<Status> run_update(update::Args args, config::Paths paths) {
  CO_TRY_ASSIGN(std::filesystem::path exe, platform::current_executable());
  CO_TRY_ASSIGN(UpdateOutcome outcome,
                co_await self_update(paths, args.check, exe, args.restart && !args.check, true));
  if (std::holds_alternative<update_outcome::AlreadyLatest>(outcome)) {
    write_out(fmt::format("korvel is already on the latest version (v{}).\n", kProgramVersion));
    co_return Status();
  }
  if (auto* available = std::get_if<update_outcome::UpdateAvailable>(&outcome)) {
    write_out(fmt::format(
        "update available: v{} (running v{}). run `korvel update --restart` to install and apply "
        "now, or `korvel update` to install without restarting.\n",
        available->new_version, kProgramVersion));
    co_return Status();
  }
  const auto& swapped = std::get<update_outcome::Swapped>(outcome);
  std::string old_version = swapped.old_version.value_or(std::string(kProgramVersion));
  write_out(fmt::format("installed v{} (was v{}).\n", swapped.new_version, old_version));
  if (!args.restart) {
    write_out(fmt::format(
        "run `korvel restart` to apply now, or let the next reboot/service restart pick it up "
        "(the running daemon is still on v{}).\n",
        old_version));
    co_return Status();
  }
  write_out("restarting daemon to apply...\n");
  ReloadOutcome reload = co_await service_ops().reload(paths, true);
  if (!swapped.previous)
    co_return Err(Error("the former executable was not kept through the restart"));
  co_return co_await confirm_restart(paths, exe, *swapped.previous, swapped.new_version, reload);
}

}  // namespace

void install_update_handler(HandlerTable& table) {
  table.set<update::Args>([](update::Args args, FlowContext& ctx) -> FlowResult {
    TRY(ctx.runtime.block_on(run_update(args, ctx.paths)));
    return 0;
  });
}

}  // namespace korvel::cli
