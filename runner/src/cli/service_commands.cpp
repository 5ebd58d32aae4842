#include "cli/service_commands.h"

#include <fmt/format.h>

#include <memory>

#include "cli/cli_settings.h"
#include "cli/handler_support.h"
#include "cli/leaf_args.h"
#include "cli/runner_checks.h"
#include "cli/service_hooks.h"
#include "config/config_file.h"
#include "ipc/daemon_probe.h"
#include "service/backend.h"
#include "service/reload.h"
#include "util/async/co_try.h"
#include "util/async/runtime.h"

namespace korvel::cli {

namespace {

using boost::asio::awaitable;
using BackendPtr = std::unique_ptr<service::ServiceBackend>;

awaitable<Result<BackendPtr>> backend_for(const config::Paths& paths) {
  co_return co_await service::make_service_backend(paths);
}

awaitable<Status> install_service(config::Paths paths) {
  CO_TRY_ASSIGN(BackendPtr backend, co_await backend_for(paths));
  CO_TRY(co_await backend->install());
  write_out(service::install_line(*backend));
  co_return Status();
}

// The first runner's start: held against Ctrl+C as a restart is.
awaitable<Status> start_service(config::Paths paths) {
  CO_TRY_ASSIGN(BackendPtr backend, co_await backend_for(paths));
  auto started = co_await service::run_held(backend->start());
  if (!started.ok()) co_return Err(std::move(started).error());
  co_return Status();
}

// `korvel start`: a daemon that dies at once is a failed start, with its reason.
awaitable<Status> start_command(config::Paths paths) {
  CO_TRY_ASSIGN(BackendPtr backend, co_await backend_for(paths));
  co_return co_await service::start_confirmed(paths, *backend);
}

awaitable<ReloadOutcome> reload_daemon(config::Paths paths, bool verbose) {
  auto backend = co_await backend_for(paths);
  if (!backend.ok())
    co_return ReloadOutcome{"failed to start runner service", "unknown",
                            fmt::format("service manager rejected start/restart: {}\ncurrent "
                                        "state: unknown",
                                        backend.error().full()),
                            false};
  co_return co_await service::reload_service(paths, **backend, verbose);
}

awaitable<Result<int>> install_command(install::Args args, config::Paths paths) {
  bool configured = host_is_configured(paths);
  CO_TRY_ASSIGN(BackendPtr backend, co_await backend_for(paths));
  CO_TRY(co_await backend->install());
  write_out(service::install_line(*backend));
  if (!configured) {
    write_out(
        "Service unit written.\n\nThis machine is not configured yet. Next:\n  korvel auth login "
        "--url <URL>\n  korvel runner add --project <PROJECT>\n\n");
    co_return 0;
  }
  // The definition may have changed: the daemon runs the new one only after a
  // real stop and start.
  CO_TRY_ASSIGN(bool interrupted, co_await service::restart_in_turn(paths, *backend));
  if (interrupted)
    co_return report_interrupt(
        "the service unit was refreshed and the daemon restarted; the rest of the install was "
        "skipped");
  if (!args.skip_linger) {
    Status lingering = co_await backend->keep_running_after_logout();
    if (!lingering.ok())
      print_warning(fmt::format(
          "could not keep the service running after logout (`loginctl enable-linger`): {}",
          lingering.error().full()));
  }
  write_out("\nService unit refreshed and daemon restarted.\n\n");
  co_return 0;
}

awaitable<Status> uninstall_command(config::Paths paths) {
  co_return co_await stop_and_uninstall(paths, "korvel uninstall");
}

awaitable<Status> stop_service(config::Paths paths) {
  CO_TRY_ASSIGN(BackendPtr backend, co_await backend_for(paths));
  CO_TRY(co_await backend->stop());
  // The service's daemon is gone now; one that still holds the folders was
  // started some other way, and the service cannot stop it. A service that
  // does not name its daemon cannot tell the two apart.
  if (!backend->knows_daemon_pid()) co_return Status();
  const std::filesystem::path endpoint = config::ipc_socket_path(paths);
  const std::optional<long> other = ipc::locked_daemon_pid(endpoint);
  if (!other) co_return Status();
  // One that another command's start put in place since is the service's:
  // that start records it before it lets go of the service.
  (void)co_await backend->settled_status();
  if (co_await backend->daemon_pid() == other) co_return Status();
  if (ipc::locked_daemon_pid(endpoint) != other) co_return Status();
  co_return Err(Error(fmt::format(
      "a daemon not started by the service runs as pid {0}; stop it with `kill {0}`", *other)));
}

awaitable<Result<int>> restart_command(config::Paths paths) {
  write_out("restarting daemon...\n");
  const std::uintmax_t log_from = service::daemon_log_end(paths);
  ReloadOutcome outcome = co_await reload_daemon(paths, true);
  if (outcome.interrupted) co_return report_interrupt(outcome.summary);
  if (!outcome.ok) {
    std::string why;
    if (std::optional<std::string> logged = service::last_daemon_error(paths, log_from))
      why = "\nthe daemon's last error: " + *logged;
    co_return Err(Error(fmt::format("daemon restart did not complete cleanly: {}\n{}{}",
                                    outcome.summary, outcome.detail.value_or(""), why)));
  }
  write_out(fmt::format("daemon restarted ({}).\n", outcome.summary));
  co_return 0;
}

FlowResult run_flow(FlowContext& ctx, awaitable<Status> flow) {
  TRY(ctx.runtime.block_on(std::move(flow)));
  return 0;
}

FlowResult run_flow(FlowContext& ctx, awaitable<Result<int>> flow) {
  return ctx.runtime.block_on(std::move(flow));
}

}  // namespace

awaitable<Status> stop_and_uninstall(const config::Paths& paths, std::string_view rerun) {
  const std::string again = fmt::format("run `{}` again once the cause is fixed", rerun);
  auto backend = co_await backend_for(paths);
  if (!backend.ok())
    co_return Err(std::move(backend).error().context(fmt::format(
        "the korvel service could not be reached, so nothing was stopped or removed; {}", again)));
  // The service is what a later stop finds its daemon through: removed while
  // its daemon runs, nothing of ours could end that daemon any more.
  Status stopped = co_await (*backend)->stop();
  if (!stopped.ok())
    co_return Err(std::move(stopped).error().context(fmt::format(
        "the korvel daemon could not be stopped, so the service was left installed; {}", again)));
  auto removed = co_await (*backend)->uninstall();
  if (!removed.ok())
    co_return Err(std::move(removed).error().context(fmt::format(
        "the korvel daemon was stopped, but the service could not be uninstalled; {}", again)));
  if (*removed) write_out(fmt::format("uninstalled {}\n", (*backend)->description()));
  co_return Status();
}

bool host_is_configured(const config::Paths& paths) {
  auto config = config::load_config(paths);
  if (!config.ok() || config->runner.empty()) return false;
  if (config->cli && config->cli->token && is_machine_token(*config->cli->token)) return true;
  std::error_code ec;
  return std::filesystem::exists(paths.config_dir / "credentials.toml", ec);
}

void install_service_handlers(HandlerTable& table) {
  ServiceOps ops;
  ops.install = [](const config::Paths& paths) { return install_service(paths); };
  ops.start = [](const config::Paths& paths) { return start_service(paths); };
  ops.reload = [](const config::Paths& paths, bool verbose) {
    return reload_daemon(paths, verbose);
  };
  set_service_ops(std::move(ops));

  table.set<install::Args>([](install::Args args, FlowContext& ctx) {
    return run_flow(ctx, install_command(args, ctx.paths));
  });
  table.set<uninstall::Args>([](uninstall::Args, FlowContext& ctx) {
    return run_flow(ctx, uninstall_command(ctx.paths));
  });
  table.set<start::Args>(
      [](start::Args, FlowContext& ctx) { return run_flow(ctx, start_command(ctx.paths)); });
  table.set<stop::Args>(
      [](stop::Args, FlowContext& ctx) { return run_flow(ctx, stop_service(ctx.paths)); });
  table.set<restart::Args>(
      [](restart::Args, FlowContext& ctx) { return run_flow(ctx, restart_command(ctx.paths)); });
}

}  // namespace korvel::cli
