#include "daemon/ipc_service.h"

#include <fmt/format.h>

#include <utility>

#include "config/config_file.h"
#include "daemon/hot_add.h"
#include "daemon/ipc_queries.h"
#include "ipc/config_methods.h"
#include "ipc/endpoint.h"
#include "state/log_target.h"
#include "state/status_build.h"
#include "util/log.h"

namespace korvel::daemon {

namespace log = util::log;

namespace {

constexpr std::string_view kServiceTarget = "korvel::ipc::server";
constexpr std::string_view kIpcSupervisorTarget = state::kSupervisorLogTarget;

std::vector<QueryRunner> query_runners(const std::vector<IpcRunner>& runners) {
  std::vector<QueryRunner> out;
  out.reserve(runners.size());
  for (const auto& r : runners) out.push_back(QueryRunner{r.name, r.data_dir, r.router});
  return out;
}

class DaemonIpcService final : public ipc::IpcHandlers {
 public:
  explicit DaemonIpcService(IpcServiceContext c) : c_(std::move(c)) {
    if (!c_.chat) c_.chat = ipc::unavailable_chat_runtime();
  }

  async::awaitable<ipc::StatusSnapshot> status_snapshot() override {
    co_return co_await c_.build_status_snapshot();
  }
  async::WatchReceiver<std::uint64_t> subscribe_status() override { return c_.status_template; }

  async::awaitable<Result<nlohmann::json>> config_get() override {
    auto read = [paths = c_.paths] { return ipc::read_config_json(paths); };
    co_return co_await async::spawn_blocking(read);
  }

  async::awaitable<Result<ipc::Response>> config_update(ipc::request::ConfigUpdate r) override {
    auto update = [paths = c_.paths, patch = std::move(r.patch)] {
      return ipc::update_config_file(paths, patch);
    };
    CO_TRY_ASSIGN(auto outcome, co_await async::spawn_blocking(update));
    if (auto* refusal = std::get_if<ipc::RpcError>(&outcome)) {
      co_return ipc::response::Error{*refusal};
    }
    c_.replace_shared_config(std::get<config::Config>(std::move(outcome)));
    c_.publish_status_change();
    co_return ipc::response::Ack{};
  }

  async::awaitable<Result<std::vector<ipc::RunSummary>>> runs_list(
      ipc::request::RunsList r) override {
    CO_TRY_ASSIGN(auto candidates, co_await candidates_for(r.runner));
    co_return co_await list_runs(query_runners(candidates), r.runner.has_value(),
                                 r.limit.value_or(ipc::kDefaultRunsLimit));
  }

  async::awaitable<Result<ipc::RunReply>> runs_get(ipc::request::RunsGet r) override {
    CO_TRY_ASSIGN(auto candidates, co_await candidates_for(r.runner));
    co_return co_await get_run(query_runners(candidates), r.runner.has_value(), r.run_id);
  }

  async::awaitable<Result<std::vector<ipc::ApprovalRecord>>> approvals_list(
      ipc::request::ApprovalsList r) override {
    CO_TRY_ASSIGN(auto candidates, co_await candidates_for(r.runner));
    co_return co_await list_approvals(query_runners(candidates));
  }

  async::awaitable<Status> approvals_decide(ipc::request::ApprovalsDecide r) override {
    CO_TRY_ASSIGN(auto candidates, co_await candidates_for(r.runner));
    co_return co_await decide_approval(query_runners(candidates), std::move(r.approval_id),
                                       r.decision);
  }

  async::awaitable<Result<ipc::Report>> doctor_run(ipc::request::DoctorRun r) override {
    if (!c_.run_doctor) co_return Err(Error("doctor checks are not available on this daemon"));
    co_return co_await c_.run_doctor(std::move(r.runner));
  }

  async::awaitable<Status> runner_activate_local(ipc::request::RunnerActivateLocal r) override {
    // Read without the configuration lock: the atomic save leaves a whole file.
    auto load = [paths = c_.paths] { return config::load_config(paths); };
    CO_TRY_ASSIGN(config::Config loaded, co_await async::spawn_blocking(load));
    CO_TRY_ASSIGN(config::RunnerConfig block,
                  ipc::runner_to_activate(loaded, c_.started, r.runner));
    if (!c_.hot_add_runner) {
      co_return Err(Error("this daemon cannot start a runner while it runs; restart it"));
    }
    CO_TRY(co_await c_.hot_add_runner(std::move(block)));
    co_return Status{};
  }

  async::awaitable<Status> runner_remove_local(ipc::request::RunnerRemoveLocal r) override {
    auto runners = co_await c_.lookup_runners();
    CO_TRY_ASSIGN(IpcRunner target, ipc::select_target_runner(runners, r.runner));
    cloud::MailboxEntry entry;
    entry.message = cloud::ServerMsg(
        cloud::ServerMsg::RemoveRunner{target.runner_id, std::string(kLocalRemovalReason)});
    entry.frame_id = util::Uuid::new_v4();
    entry.runner_id = target.runner_id;
    // Waits for room in the bounded mailbox; fails only once the loop is gone.
    if (!co_await target.mailbox.send(std::move(entry))) {
      co_return Err(Error::format(
          "delivering synthesized RemoveRunner to {} mailbox (loop may have already exited)",
          r.runner));
    }
    co_return Status{};
  }

  async::awaitable<Status> runner_reconnect() override {
    report("reconnect", c_.request_reconnect());
    co_return Status{};
  }
  async::awaitable<Status> runner_disconnect() override {
    report("disconnect", c_.request_disconnect());
    co_return Status{};
  }

  async::awaitable<Result<ipc::Response>> chat(ipc::Request r, ipc::FrameWriter& out) override {
    co_return co_await ipc::dispatch_chat(*c_.chat, std::move(r), out);
  }

  // The supervisor logs "shutdown requested via IPC" when it sees it.
  void request_stop() override { c_.request_stop(); }

 private:
  async::awaitable<Result<std::vector<IpcRunner>>> candidates_for(
      const std::optional<std::string>& name) {
    auto runners = co_await c_.lookup_runners();
    co_return ipc::candidate_runners(std::move(runners), name);
  }

  // Says what the request did: how many runners it changed.
  static void report(std::string_view what, std::size_t changed) {
    log::info(kServiceTarget,
              fmt::format("runner {} requested over IPC; {} runner(s) changed", what, changed));
  }

  IpcServiceContext c_;
};

// Sets the wanted link state of every registered runner and wakes its
// session loop; the number of runners whose wanted state changed.
std::size_t set_runner_links(const state::RunnerRegistry& registry, bool connected) {
  std::size_t changed = 0;
  for (const state::RunnerInstance& runner : registry.lookup_runner()) {
    if (runner.state.link_paused->exchange(!connected) == connected) ++changed;
    // A disconnected runner posts nothing: its messages wait until the link
    // is back.
    if (const auto& hold = runner.outbound.hold) connected ? hold->resume() : hold->pause();
    const async::Notify& signal = connected ? runner.state.reconnect : runner.state.disconnect_link;
    signal.notify_waiters();
  }
  return changed;
}

}  // namespace

IpcServiceContext ipc_service_context(const state::IpcContext& ctx) {
  const state::DaemonHandles& handles = ctx.handles;
  const config::Config started = handles.daemon_state.record->config.get();
  IpcServiceContext c;
  c.paths = ctx.paths;
  c.started = ipc::DaemonIdentity::of(started);
  c.build_status_snapshot = [ctx]() -> async::awaitable<ipc::StatusSnapshot> {
    co_return co_await build_status_snapshot(ctx);
  };
  // Taken now, near the daemon's start, and never advanced: a subscriber
  // sees at once whether anything changed since.
  c.status_template = handles.daemon_state.status_version.subscribe();
  c.publish_status_change = [state = handles.daemon_state] { publish_status_change(state); };
  c.lookup_runners = [registry = handles.registry]() -> async::awaitable<std::vector<IpcRunner>> {
    std::vector<IpcRunner> out;
    for (const state::RunnerInstance& r : registry->lookup_runner()) {
      out.push_back(IpcRunner{r.name, r.runner_id, r.data_dir, r.approval_router, r.mailbox_tx});
    }
    co_return out;
  };
  c.request_reconnect = [registry = handles.registry] { return set_runner_links(*registry, true); };
  // Without a runner there is no link to close: the request stops the daemon,
  // as it always has for a daemon that serves only its machine session.
  c.request_disconnect = [registry = handles.registry, state = handles.daemon_state] {
    if (registry->lookup_runner().empty()) {
      log::info(kServiceTarget, "runner disconnect requested over IPC with no runner; stopping");
      request_runner_disconnect(state);
      return std::size_t{0};
    }
    return set_runner_links(*registry, false);
  };
  c.replace_shared_config = [state = handles.daemon_state](config::Config config) {
    state.record->config.set(std::move(config));
  };
  c.hot_add_runner = [handles](config::RunnerConfig runner) {
    return hot_add_runner(handles, std::move(runner));
  };
  if (const auto& services = handles.services; services && services->run_doctor) {
    c.run_doctor = [run = services->run_doctor, paths = ctx.paths](std::optional<std::string> r) {
      return run(paths, std::move(r));
    };
  }
  // The daemon's own record's disconnect notifier is its shutdown request.
  c.request_stop = [state = handles.daemon_state] { request_runner_disconnect(state); };
  return c;
}

async::awaitable<void> serve_daemon_ipc(state::IpcContext context,
                                        std::shared_ptr<ipc::ChatRuntime> chat) {
  std::optional<platform::LocalListener> listener;
  if (context.listener) {
    listener = std::move(*context.listener);
  } else {
    auto listening = ipc::ipc_listen(co_await boost::asio::this_coro::executor, context.endpoint);
    if (!listening.ok()) {
      log::error(kIpcSupervisorTarget, "ipc server exited: " + listening.error().full());
      co_return;
    }
    listener = std::move(listening).value();
  }
  IpcServiceContext service = ipc_service_context(context);
  if (chat) service.chat = std::move(chat);
  auto handlers = make_ipc_service(std::move(service));
  ipc::IpcServerOptions options;
  options.on_accept_trouble = [primary = context.primary](std::optional<std::string> trouble) {
    primary.record->ipc_unavailable.set(std::move(trouble));
    state::publish_status_change(primary);
  };
  co_await ipc::run_ipc_server(ipc::listener_acceptor(std::move(*listener)), std::move(handlers),
                               std::move(options));
}

std::shared_ptr<ipc::IpcHandlers> make_ipc_service(IpcServiceContext context) {
  return std::make_shared<DaemonIpcService>(std::move(context));
}

async::TaskHandle<void> start_ipc_server(const async::executor& executor,
                                         const std::filesystem::path& endpoint,
                                         std::shared_ptr<ipc::IpcHandlers> handlers,
                                         ipc::IpcServerOptions options) {
  auto listener = ipc::ipc_listen(executor, endpoint);
  if (!listener.ok()) {
    log::error(kIpcSupervisorTarget, "ipc server exited: " + listener.error().full());
    return {};
  }
  auto acceptor = ipc::listener_acceptor(std::move(listener).value());
  return async::spawn(executor,
                      ipc::run_ipc_server(std::move(acceptor), std::move(handlers), options));
}

}  // namespace korvel::daemon
