#include "cli/run_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>

#include "agents/core/supervision.h"
#include "chat/chat_session.h"
#include "chat/local_chat.h"
#include "chat/lost_turn.h"
#include "cli/cli_settings.h"
#include "cli/doctor.h"
#include "cli/hostname.h"
#include "cli/leaf_args.h"
#include "cli/runner_block.h"
#include "cli/self_update.h"
#include "config/config_file.h"
#include "config/file_read.h"
#include "config/validate.h"
#include "daemon/ipc_service.h"
#include "daemon/machine_control.h"
#include "daemon/supervisor.h"
#include "ipc/endpoint.h"
#include "ipc/server.h"
#include "platform/http/url.h"
#include "platform/memory.h"
#include "platform/process/orphans.h"
#include "platform/stderr_file.h"
#include "run/approval_router.h"
#include "run/run_task.h"
#include "util/async/runtime.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::cli {

namespace {

// A runner the cloud created: its block without a work-dir pool (the cloud
// names a folder, not a shared clone).
boost::asio::awaitable<Result<config::RunnerConfig>> persist_cloud_runner(
    config::Paths paths, korvel::state::PersistRunnerRequest request) {
  NewRunner added;
  added.reply = std::move(request.reply);
  added.cloud_url = std::move(request.cloud_url);
  added.working_dir = std::move(request.working_dir);
  added.agent = request.agent;
  added.model = std::move(request.model);
  added.effort = std::move(request.reasoning_effort);
  added.binding = binding::None{};
  auto adding = add_runner_block(std::move(paths), std::move(added));
  Result<AddedRunner> saved = co_await std::move(adding);
  if (!saved.ok()) co_return Err(std::move(saved).error());
  co_return std::move(saved->runner);
}

// The automatic update: the same verified swap as `korvel update`.
boost::asio::awaitable<Result<korvel::state::SelfUpdateOutcome>> daemon_self_update(
    config::Paths paths) {
  auto outcome = co_await self_update(std::move(paths), false);
  if (!outcome.ok()) co_return Err(std::move(outcome).error());
  korvel::state::SelfUpdateOutcome done;
  if (auto* swapped = std::get_if<update_outcome::Swapped>(&*outcome)) {
    done.kind = korvel::state::SelfUpdateOutcome::Kind::Swapped;
    done.version = swapped->new_version;
  } else if (auto* available = std::get_if<update_outcome::UpdateAvailable>(&*outcome)) {
    done.kind = korvel::state::SelfUpdateOutcome::Kind::Available;
    done.version = available->new_version;
  }
  co_return done;
}

// The services the daemon core reaches other areas through.
std::shared_ptr<const korvel::state::DaemonServices> production_services() {
  auto services = std::make_shared<korvel::state::DaemonServices>();
  services->host_name = [] { return std::optional<std::string>(hostname()); };
  services->run_assigned = korvel::run::run_assigned;
  services->run_chat_session = korvel::chat::run_chat_session;
  services->end_lost_chat_turn = korvel::chat::end_lost_chat_turn;
  // The desktop's chat methods run the same chat sessions over the socket.
  services->run_ipc_server = [](korvel::state::IpcContext context) {
    auto chat = chat::make_local_chat_runtime(context.handles, korvel::chat::run_chat_session);
    return daemon::serve_daemon_ipc(std::move(context), std::move(chat));
  };
  services->run_machine_control = daemon::run_machine_control;
  services->self_update = daemon_self_update;
  services->add_runner_block = persist_cloud_runner;
  services->run_doctor = run_doctor;
  services->new_approval_router = []() -> std::shared_ptr<korvel::state::ApprovalRouterHandle> {
    return std::make_shared<korvel::run::ApprovalRouter>();
  };
  return services;
}

// The checks before the daemon starts. Each refusal names what to do, since a
// service manager's log may be all the user ever sees of it.
Result<config::Config> daemon_config_or_refusal(const config::Paths& paths, bool offline) {
  const std::filesystem::path file = config::config_toml_path(paths);
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::status(file, ec))) {
    return Err(Error(fmt::format(
        "no config.toml at {}. Run `korvel auth login --url <URL>`, then `korvel runner add "
        "--project <PROJECT>`.",
        util::quoted(util::path_to_utf8(file)))));
  }
  Result<config::Config> loaded = config::load_config(paths);
  if (!loaded.ok()) {
    // A file in another encoding is saved again; enrolling afresh would
    // register new runners.
    const std::vector<std::string>& chain = loaded.error().chain();
    const bool encoding = !chain.empty() && chain.back().ends_with(config::detail::kSaveAsUtf8);
    return Err(std::move(loaded).error().context(
        encoding ? "failed to load config.toml"
                 : "failed to load config.toml; re-run enrollment if the file is corrupt"));
  }
  config::Config config = std::move(loaded).value();
  if (std::optional<config::ConfigError> invalid = config::validate_config(config)) {
    return Err(Error(invalid->display())
                   .context("config.toml failed validation; refusing to start the daemon"));
  }
  // Caught here rather than at the first request, where it would end the
  // daemon with a clean exit that a service manager takes for a stop.
  if (!offline) {
    if (Status secure = http::require_secure_or_loopback(config.daemon.cloud_url); !secure.ok()) {
      return Err(
          Error(fmt::format("[daemon].cloud_url cannot carry credentials: {}; refusing to "
                            "start the daemon",
                            secure.error().full())));
    }
  }
  const bool machine_token =
      config.cli && config.cli->token && is_machine_token(*config.cli->token);
  if (config.runner.empty() && !(machine_token && config.daemon.dev_machine_id)) {
    return Err(Error(
        "no runners configured in config.toml — register one with `korvel runner add --project "
        "<SLUG>`."));
  }
  if (!offline && !machine_token) {
    for (const config::RunnerConfig& runner : config.runner) {
      const std::filesystem::path credentials =
          config::runner_credentials_path(config::runner_data_dir(paths, runner.runner_id));
      if (std::filesystem::exists(std::filesystem::status(credentials, ec))) continue;
      return Err(Error(fmt::format(
          "no credentials.toml at {} for runner {} ({}). Re-add it with `korvel runner add`, or "
          "remove the [[runner]] block from config.toml.",
          util::quoted(util::path_to_utf8(credentials)), runner.name,
          runner.runner_id.to_string())));
    }
  }
  return config;
}

FlowResult run_daemon_command(run::Args args, FlowContext& ctx) {
  TRY_ASSIGN(config::Config config, daemon_config_or_refusal(ctx.paths, args.offline));
  platform::return_large_blocks_to_system();
  platform::share_one_heap_between_threads();
  // Only once this daemon is the one that stays: a second one refused keeps
  // the console it was started from, and says why there.
  const std::filesystem::path log_file = ctx.paths.data_dir / "logs" / "daemon.log";
  const std::filesystem::path lineage_file = ctx.paths.data_dir / "agent-lineages";
  auto take_over_log = [log_file, lineage_file, retention = config.daemon.log_retention_days,
                        runner = config.runner.empty() ? std::string("(no runners)")
                                                       : config.runner.front().name,
                        count = config.runner.size()] {
    // A daemon started with no log to write to (Windows' logon task) opens
    // its own.
    std::error_code made;
    std::filesystem::create_directories(log_file.parent_path(), made);
    if (platform::stderr_to_log_file(util::path_to_utf8(log_file))) util::log::recheck_colour();
    // A service backend that appends our standard error to the daemon's log
    // file leaves its size to us.
    util::log::rotate_stderr_log(
        util::path_to_utf8(log_file), platform::stderr_file(),
        util::log::RotationOptions{.max_age = std::chrono::hours(24) *
                                              std::max<std::uint32_t>(1, retention)});
    util::log::info("korvel::cli::run", "starting daemon",
                    {{"runner", runner}, {"runner_count", count}});
    // A daemon killed outright could not end what its agents left running:
    // this one does, before any pool asks whether an agent may still work.
    Result<std::size_t> settled =
        platform::keep_lineages_in(lineage_file, agent::kLeftoverGrace);
    if (!settled.ok()) {
      util::log::warn("korvel::cli::run",
                      "what agents leave running is not kept on disk; a daemon started after "
                      "this one is killed will not know it",
                      {{"error", settled.error().full()}});
    } else if (*settled != 0) {
      util::log::info("korvel::cli::run",
                      "ended processes the agents of the last daemon left running",
                      {{"count", *settled}});
    }
  };
  // What an agent starts in a session of its own stays below the daemon when
  // its parent goes, to be reaped, and is ended with the agent.
  if (Status adopted = platform::adopt_orphaned_descendants(); !adopted.ok()) {
    util::log::warn("korvel::cli::run", "agents' orphaned processes will not be adopted",
                    {{"error", adopted.error().full()}});
  }
  daemon::DaemonContext daemon_ctx =
      daemon::new_daemon_context(std::move(config), ctx.paths, args.offline, production_services());
  daemon_ctx.on_instance_taken = std::move(take_over_log);
  Status done = ctx.runtime.block_on(daemon::run_daemon(std::move(daemon_ctx)));
  // Nothing an agent started outlives the daemon, whatever its stop missed.
  util::log::debug("korvel::cli::run", "stop: ending what agents left running");
  const std::size_t left = platform::end_every_lineage(agent::kLeftoverGrace);
  util::log::debug("korvel::cli::run", "stop: ended what agents left running");
  if (left != 0) {
    util::log::info("korvel::cli::run", "ended processes agents left running at the stop",
                    {{"count", left}});
  }
  if (!done.ok()) return Err(std::move(done).error());
  return 0;
}

}  // namespace

void install_run_handler(HandlerTable& table) { table.set<run::Args>(run_daemon_command); }

}  // namespace korvel::cli
