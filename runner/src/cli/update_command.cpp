#include "cli/update_command.h"

#include <fmt/format.h>

#include "cli/cli_args.h"
#include "cli/handler_support.h"
#include "cli/leaf_args.h"
#include "cli/self_update.h"
#include "cli/service_hooks.h"
#include "util/async/co_try.h"
#include "util/async/runtime.h"

namespace korvel::cli {

namespace {

using boost::asio::awaitable;

awaitable<Status> run_update(update::Args args, config::Paths paths) {
  CO_TRY_ASSIGN(UpdateOutcome outcome, co_await self_update(paths, args.check));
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
  if (!reload.ok)
    co_return Err(Error(fmt::format("daemon restart after update did not complete cleanly: {}\n{}",
                                    reload.summary, reload.detail.value_or(""))));
  write_out(fmt::format("daemon restarted on the new binary ({}).\n", reload.summary));
  co_return Status();
}

}  // namespace

void install_update_handler(HandlerTable& table) {
  table.set<update::Args>([](update::Args args, FlowContext& ctx) -> FlowResult {
    TRY(ctx.runtime.block_on(run_update(args, ctx.paths)));
    return 0;
  });
}

}  // namespace korvel::cli
