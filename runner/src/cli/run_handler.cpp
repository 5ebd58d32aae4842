#include "cli/run_handler.h"

#include <memory>

#include "cli/hostname.h"
#include "cli/leaf_args.h"
#include "config/config_file.h"
#include "daemon/ipc_service.h"
#include "daemon/supervisor.h"
#include "run/approval_router.h"
#include "run/run_task.h"
#include "util/async/runtime.h"

namespace korvel::cli {

namespace {

// The services the daemon core reaches other areas through.
std::shared_ptr<const daemon::DaemonServices> production_services() {
  auto services = std::make_shared<daemon::DaemonServices>();
  services->host_name = [] { return std::optional<std::string>(hostname()); };
  services->run_assigned = korvel::run::run_assigned;
  services->run_ipc_server = daemon::serve_daemon_ipc;
  services->new_approval_router = []() -> std::shared_ptr<daemon::ApprovalRouterHandle> {
    return std::make_shared<korvel::run::ApprovalRouter>();
  };
  return services;
}

FlowResult run_daemon_command(run::Args args, FlowContext& ctx) {
  TRY_ASSIGN(config::Config config, config::load_config(ctx.paths));
  daemon::DaemonContext daemon_ctx =
      daemon::new_daemon_context(std::move(config), ctx.paths, args.offline, production_services());
  Status done = ctx.runtime.block_on(daemon::run_daemon(std::move(daemon_ctx)));
  if (!done.ok()) return Err(std::move(done).error());
  return 0;
}

}  // namespace

void install_run_handler(HandlerTable& table) { table.set<run::Args>(run_daemon_command); }

}  // namespace korvel::cli
