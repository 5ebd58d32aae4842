// The daemon's IPC request handlers: ipc::IpcHandlers over the daemon's
// shared state, and the start of the server.
//
// The supervisor fills an IpcServiceContext with the handles of its state
// (the status version, the runner registry, the reconnect and disconnect
// signals, the shared configuration snapshot, the hot add) and starts the
// server once; the handlers only read the context itself, and change what
// lies behind the state's own locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/long_poll.h"
#include "config/config.h"
#include "config/paths.h"
#include "ipc/chat_runtime.h"
#include "ipc/handler_support.h"
#include "ipc/server.h"
#include "state/approval_router_handle.h"
#include "state/runner_instance.h"
#include "util/async/async.h"

namespace korvel::daemon {

// One registry entry as the handlers copy it. Copies share the router and
// the mailbox with the entry.
struct IpcRunner {
  std::string name;
  util::Uuid runner_id;
  std::filesystem::path data_dir;  // the runner's folder, holding history/
  std::shared_ptr<const state::ApprovalRouterHandle> router;  // may be null
  async::Sender<cloud::MailboxEntry> mailbox;                 // to the runner loop
};

struct IpcServiceContext {
  config::Paths paths;
  // The daemon identity the daemon started with (hot-add context).
  ipc::DaemonIdentity started;

  // Status: a fresh snapshot of every runner and pool; the template
  // subscription to the daemon-wide status version (never advanced); and the
  // daemon's publish_status_change.
  std::function<async::awaitable<ipc::StatusSnapshot>()> build_status_snapshot;
  async::WatchReceiver<std::uint64_t> status_template;
  std::function<void()> publish_status_change;

  // Copies every registry entry under the registry's read lock, in its order.
  std::function<async::awaitable<std::vector<IpcRunner>>()> lookup_runners;

  // Set every runner's wanted link state (open or closed) and wake its session
  // loop; return how many runners it changed. A disconnect on a daemon without
  // runners stops the daemon.
  std::function<std::size_t()> request_reconnect;
  std::function<std::size_t()> request_disconnect;

  // Replaces the configuration snapshot the daemon keeps (whole, under its lock).
  std::function<void(config::Config)> replace_shared_config;

  // Starts a runner block in the running daemon (replacing an entry of the same id).
  std::function<async::awaitable<Status>(config::RunnerConfig)> hot_add_runner;
  // The doctor's checks for every configured runner or the named one; empty
  // while the daemon has none to run.
  std::function<async::awaitable<Result<ipc::Report>>(std::optional<std::string>)> run_doctor;
  // Serves the desktop's chat methods; null answers them with the stand-in.
  std::shared_ptr<ipc::ChatRuntime> chat;
  // Shuts the daemon down as on SIGTERM; must not wait.
  std::function<void()> request_stop;
};

// The reason a runner removed over the socket reports.
inline constexpr std::string_view kLocalRemovalReason = "local removal via korvel CLI";

std::shared_ptr<ipc::IpcHandlers> make_ipc_service(IpcServiceContext context);

// Binds the daemon's socket for `endpoint` and starts the server as a task of
// its own, which the supervisor cancels at shutdown. When the socket cannot
// be bound (another daemon serves the same folders) the failure is logged as
// "ipc server exited: {}" (target korvel::daemon::supervisor) and the daemon
// goes on without IPC: the handle is then empty.
// The daemon's IPC server task (DaemonServices::run_ipc_server): the
// handlers over the daemon's handles, on the context's socket, until
// cancelled. A socket that cannot be bound is logged as above and the task
// ends. `chat` serves the desktop's chat methods (null: the stand-in).
async::awaitable<void> serve_daemon_ipc(state::IpcContext context,
                                        std::shared_ptr<ipc::ChatRuntime> chat = nullptr);

// The service context of a running daemon.
IpcServiceContext ipc_service_context(const state::IpcContext& context);

async::TaskHandle<void> start_ipc_server(const async::executor& executor,
                                         const std::filesystem::path& endpoint,
                                         std::shared_ptr<ipc::IpcHandlers> handlers,
                                         ipc::IpcServerOptions options = {});

}  // namespace korvel::daemon
