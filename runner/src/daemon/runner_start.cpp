/*
 * Turns a configured runner into a running one. prepare_runner_instance makes its folders, loads
 * its token and builds the instance with its outbound link; spawn_runner_instance then starts the
 * version probe, the runner loop and, when there is a transport, the cloud session and the token
 * refresh. The session reports back through DaemonSessionHooks, which reads and updates the
 * runner's shared state record. Mailbox and acknowledgement receivers can be taken once per
 * instance, which stops a second set of loops. When the session ends, it takes the runner out of
 * the daemon's tables.
 */
#include "daemon/runner_start.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <limits>

#include "agents/core/launch_env.h"
#include "agents/core/supervision.h"
#include "cloud/credentials.h"
#include "cloud/session_loop.h"
#include "cloud/token_store.h"
#include "config/path_compare.h"
#include "daemon/background_tasks.h"
#include "daemon/runner_loop.h"
#include "platform/process/capture.h"
#include "platform/process/orphans.h"
#include "platform/system_name.h"
#include "run/approval_router.h"
#include "run/run_standing.h"
#include "state/approval_posts.h"
#include "state/log_target.h"
#include "state/run_endings.h"
#include "util/async/blocking.h"
#include "util/json/util_types.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::daemon {

namespace log = util::log;

namespace {

constexpr std::string_view kStartTarget = state::kSupervisorLogTarget;

// What a user does for a runner whose refresh token was already used: the
// runner cannot be brought back, a new one takes its place.
std::string reenroll_hint(const std::string& name, const std::optional<std::string>& project) {
  // {0} is used twice, for the removal and for the new name. For alpha with no project known, the
  // text reads: korvel runner remove alpha, then korvel runner add --project <PROJECT> --name
  // alpha.
  return fmt::format(
      "re-enroll this runner: korvel runner remove {0}, then korvel runner add --project {1} "
      "--name {0} (its refresh token was already used)",
      name, project.value_or("<PROJECT>"));
}
// Counted in characters by first_chars; a longer version line is cut, not refused.
constexpr std::size_t kAgentVersionChars = 64;
// The cloud session waits for the probe before it opens, so this limit also bounds how long an
// agent that hangs can delay it.
constexpr std::chrono::seconds kAgentProbeLimit{5};

// What the cloud session reads and changes of the runner's wider state.
class DaemonSessionHooks final : public cloud::SessionHooks {
 public:
  // state is the runner's own and daemon the whole daemon's; mixing them up would make a shutdown
  // request reach the wrong one. pool, endings and approvals may be empty, and the methods check
  // before using them.
  DaemonSessionHooks(state::DaemonSharedState state, state::DaemonSharedState daemon,
                     std::optional<workspace::WorktreePool> pool,
                     std::shared_ptr<state::RunEndings> endings,
                     std::shared_ptr<state::ApprovalPosts> approvals)
      : state_(std::move(state)),
        daemon_(std::move(daemon)),
        pool_(std::move(pool)),
        endings_(std::move(endings)),
        approvals_(std::move(approvals)) {}

  cloud::RunnerStatus status() const override { return runner_status(state_); }
  std::optional<util::Uuid> in_flight_run() const override { return state::in_flight_run(state_); }

  boost::asio::awaitable<void> add_heartbeat_facts(nlohmann::json& facts) override {
    // With observability off, none of the keys in this block are sent.
    if (state_.record->observability_enabled) {
      const std::optional<util::Uuid> run = state::in_flight_run(state_);
      // An idle runner sends an explicit null, which differs from leaving the key out. The
      // optional facts below are left out while they are unknown.
      facts["observed_run_id"] = run ? nlohmann::json(run->to_string()) : nlohmann::json(nullptr);
      const ipc::ObservabilitySnapshot o = observability_snapshot(state_);
      if (o.last_event_at) facts["last_event_at"] = util::format_rfc3339(*o.last_event_at);
      if (o.last_event_kind) facts["last_event_kind"] = *o.last_event_kind;
      if (o.last_event_summary) facts["last_event_summary"] = *o.last_event_summary;
      if (o.agent_pid) facts["agent_pid"] = *o.agent_pid;
      if (o.agent_subprocess_alive) facts["agent_subprocess_alive"] = *o.agent_subprocess_alive;
      const std::size_t pending = co_await pending_approvals_for_runner(state_);
      // Clamped before the narrowing cast, so a count too large for 32 bits becomes the maximum
      // instead of wrapping to a small number.
      facts["approvals_pending"] = static_cast<std::uint32_t>(
          std::min<std::size_t>(pending, std::numeric_limits<std::uint32_t>::max()));
      if (o.tokens) {
        facts["tokens"] = {
            {"input", o.tokens->input}, {"output", o.tokens->output}, {"total", o.tokens->total}};
      }
      if (o.model) facts["model"] = *o.model;
      if (o.turn_count) facts["turn_count"] = *o.turn_count;
    }
    if (pool_) {
      // Without a snapshot the key is left out, so an unknown count is not reported as 0.
      if (std::optional<workspace::PoolSnapshot> p = pool_->current_snapshot()) {
        // The comparison guards the unsigned subtraction. A size of 4 with 3 busy gives 1; 5 busy
        // gives 0 and not a huge number. An unhealthy pool also reports 0.
        const std::uint64_t free =
            p->healthy && p->busy < p->pool_size ? p->pool_size - p->busy : 0;
        facts["free_worktrees"] = static_cast<std::uint32_t>(free);
      }
    }
  }

  void heartbeat_sent(util::Timestamp at) override {
    state_.record->last_heartbeat.set(at);
    publish_status_change(state_);
  }

  std::uint32_t bootstrap_failed() override {
    // Raised and read under one with() call, so the number returned is the one this failure
    // produced. It stops at the maximum, since wrapping to 0 would look like a fresh start.
    const std::uint32_t n =
        state_.record->consecutive_bootstrap_failures.with([](std::uint32_t& v) {
          if (v < std::numeric_limits<std::uint32_t>::max()) ++v;
          return v;
        });
    publish_status_change(state_);
    return n;
  }
  void session_opened() override {
    state_.record->last_session_open.set(util::system_clock().now());
    // An opened session ends the streak, so the count covers failures in a row.
    state_.record->consecutive_bootstrap_failures.set(0);
    publish_status_change(state_);
    // Every approval request still waiting for its answer goes again on the
    // new session.
    if (approvals_ && !approvals_->empty()) approvals_->kick();
  }
  // Endings the cloud has not taken go out on the new session at once (the
  // runner loop sends them after a bootstrap's welcome).
  void session_reopened() override {
    // kick() is left alone when nothing is waiting.
    if (endings_ && !endings_->empty()) endings_->kick();
  }
  void set_connected(bool connected) override { state::set_connected(state_, connected); }
  void set_runner_status(cloud::RunnerStatus status) override {
    state::set_runner_status(state_, status);
  }
  // Goes to the daemon's state, unlike the other hooks, which act on this runner.
  void request_daemon_shutdown() override { request_runner_disconnect(daemon_); }
  // A teardown is our own doing (removal, revocation): its reason, if any, is
  // set by whoever tore the runner down.
  void session_ended(const cloud::TransportError& error) override {
    // Returns before end_reason is touched, so a reason already set by the teardown is not
    // overwritten.
    if (error.kind() == cloud::TransportError::Kind::LocalTeardown) return;
    std::string reason = error.to_string();
    if (error.kind() == cloud::TransportError::Kind::RefreshTokenReplayed) {
      // The cloud rotated the token and the reply with the new one was lost
      // (a dropped connection, a daemon killed between the two): only the
      // spent token is left, and nothing here can get the pair back. What is
      // left is for the user to do, so the reason says what.
      reason += "; " + reenroll_hint(state_.record->name, state_.record->project_slug);
      log::error(kStartTarget, fmt::format("runner {} ended: {}", state_.record->name, reason),
                 {{"runner", state_.record->name}});
    }
    // Stored before publishing, so whoever reacts to the change finds the reason there.
    state_.record->end_reason.set(std::move(reason));
    publish_status_change(state_);
  }

 private:
  state::DaemonSharedState state_;
  state::DaemonSharedState daemon_;
  // Empty for a runner without a pool; the heartbeat then has no free_worktrees.
  std::optional<workspace::WorktreePool> pool_;
  std::shared_ptr<state::RunEndings> endings_;
  std::shared_ptr<state::ApprovalPosts> approvals_;
};

// Returns a reference into r, so the config must outlive its use.
const std::string& agent_binary(const config::RunnerConfig& r) {
  switch (r.agent.kind) {
    case config::AgentKind::Codex:
      return r.codex.binary;
    case config::AgentKind::ClaudeCode:
      return r.claude_code.binary;
    case config::AgentKind::CursorAgent:
      return r.cursor_agent.binary;
    case config::AgentKind::OpenClaw:
      return r.openclaw.binary;
    case config::AgentKind::Grok:
      return r.grok.binary;
    case config::AgentKind::MuseCode:
      return r.muse_code.binary;
  }
  // Reached when the kind matches no case above. A kind added to the enum without a case here
  // would launch the codex binary.
  return r.codex.binary;
}

// Reads the runner's credentials file on the blocking pool and checks that it
// belongs to this runner: two runners sharing one rotating refresh token would
// invalidate each other's tokens.
boost::asio::awaitable<Result<cloud::RunnerTokenState>> credentials_from_file(
    const config::RunnerConfig& runner, std::filesystem::path path) {
  auto read = [path] { return cloud::read_runner_credentials(path); };
  Result<cloud::RunnerCredentialsFile> file = co_await async::spawn_blocking(read);
  if (!file.ok()) co_return Err(std::move(file).error());
  // Checked before any token is copied out, so a mismatch leaves nothing half filled.
  if (file->runner.id != runner.runner_id) {
    co_return Err(Error(fmt::format(
        "credentials file {} belongs to runner {}, but runner {} is configured with id {}",
        util::path_to_utf8(path), file->runner.id.to_string(), runner.name,
        runner.runner_id.to_string())));
  }
  cloud::RunnerTokenState state;
  state.runner_id = file->runner.id;
  // The name comes from the configuration, while the id and the token pair come from the file.
  state.runner_name = runner.name;
  state.refresh_token = std::move(file->refresh.token);
  state.refresh_token_generation = file->refresh.generation;
  co_return state;
}

}  // namespace

// The key follows the display name, so changing how a kind is displayed also changes what the
// cloud receives as agent_kind.
std::string agent_kind_key(config::AgentKind kind) {
  return util::ascii_lower(config::agent_kind_display_name(kind));
}

// Finds the first line that is not blank, trims it and cuts it to the limit. From an empty line,
// then "  agent 1.2  ", then "more", it returns "agent 1.2". Empty or blank text gives nullopt.
std::optional<std::string> agent_version_line(std::string_view text) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may have no newline; text then becomes empty, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = util::trim(line);
    if (line.empty()) continue;
    return std::string(util::first_chars(line, kAgentVersionChars));
  }
  return std::nullopt;
}

// Starts no task; it returns a ready instance, or the error from making the folders or reading the
// credentials. The caller hands the instance to spawn_runner_instance.
boost::asio::awaitable<Result<state::RunnerInstance>> prepare_runner_instance(
    config::RunnerConfig runner, InstanceInputs inputs) {
  const std::filesystem::path data_dir = config::runner_data_dir(inputs.paths, runner.runner_id);
  auto make_dirs = [data_dir] { return config::ensure_runner_dirs(data_dir); };
  Status dirs = co_await async::spawn_blocking(make_dirs);
  if (!dirs.ok()) co_return Err(std::move(dirs).error());

  std::shared_ptr<cloud::RunnerTransport> transport;
  // Stays disabled when no cloud is given, and the transport stays null, which later keeps the
  // session from being started.
  state::OutboundSender outbound = state::OutboundSender::disabled(runner.runner_id);
  if (inputs.cloud) {
    cloud::RunnerTokenStore store;
    store.credentials_path = config::runner_credentials_path(data_dir);
    cloud::RunnerTokenState token;
    // A runner the cloud gave credentials of its own uses them; the machine
    // token stands in only for a runner created without any.
    std::error_code missing;
    // With neither a credentials file nor a machine token, the else branch is taken, and the
    // failed read becomes the error the caller sees.
    const bool own_credentials = std::filesystem::exists(store.credentials_path, missing);
    if (inputs.machine_token && !own_credentials) {
      token.runner_id = runner.runner_id;
      token.runner_name = runner.name;
      token.refresh_token = *inputs.machine_token;
      token.refresh_token_generation = 0;
    } else {
      Result<cloud::RunnerTokenState> from_file =
          co_await credentials_from_file(runner, store.credentials_path);
      if (!from_file.ok()) co_return Err(std::move(from_file).error());
      token = std::move(from_file).value();
    }
    {
      // The inner block releases the lock before the store is moved into the transport.
      auto guard = co_await store.state->lock();
      *guard = std::move(token);
    }
    transport = std::make_shared<cloud::RunnerTransport>(
        std::move(store), *inputs.cloud, runner.runner_id, cloud::credentials_file_writer());
    outbound = state::OutboundSender::direct(transport);
    outbound.endings = std::make_shared<state::RunEndings>(data_dir);
    // Captures the folder by value because the callback is kept by endings and called after this
    // coroutine has returned.
    outbound.endings->rebuild = [dir = data_dir](const util::Uuid& run_id) {
      return run::rebuild_run_ending(dir, run_id);
    };
  }
  std::shared_ptr<state::ApprovalRouterHandle> router;
  // Both the services and their factory may be unset; the instance then gets a null router.
  if (inputs.services && inputs.services->new_approval_router) {
    router = inputs.services->new_approval_router();
  }
  state::RunnerInstance inst =
      new_runner_instance(runner, inputs.paths, std::move(outbound), std::move(transport),
                          *inputs.config, std::move(inputs.version), std::move(router));
  inst.state.record->runner_id.set(runner.runner_id);
  // The record becomes available with the instance, so this link can be made no earlier.
  if (inst.outbound.endings) inst.outbound.endings->status = inst.state.record;
  // The approval posts need the instance's router, so they too are added after it is built, and
  // only for a direct link to the cloud.
  if (inst.outbound.mode == state::OutboundSender::Mode::Direct) {
    inst.outbound.approvals = std::make_shared<state::ApprovalPosts>(inst.approval_router);
    inst.outbound.approvals->wire_id = [](std::string_view id) {
      return run::approval_wire_id(id);
    };
  }
  // Published last, once the id and the links are in place.
  publish_status_change(inst.state);
  co_return inst;
}

// A runner without a named workdir uses its own configured directory. One that names a workdir
// gets that pool's canonical path, or nullopt if no such pool exists; its own directory is not
// used instead.
std::optional<std::filesystem::path> lookup_named_entry(
    const config::RunnerConfig& runner,
    const std::map<std::string, workspace::WorktreePool>& pools) {
  if (!runner.workdir) return config::normalize_path(runner.workspace.working_dir);
  auto it = pools.find(*runner.workdir);
  if (it == pools.end()) return std::nullopt;
  return config::normalize_path(it->second.canonical());
}

cloud::RunnerHello build_runner_hello(const state::RunnerInstance& instance,
                                      const std::optional<std::filesystem::path>& working_dir,
                                      const std::optional<std::string>& host_name) {
  cloud::RunnerHello hello;
  hello.version = KORVEL_VERSION;
  hello.os = std::string(platform::system_name());
  hello.arch = "x86_64";
  hello.status = runner_status(instance.state);
  hello.in_flight_run = in_flight_run(instance.state);
  hello.project_slug = instance.config->project_slug;
  // A missing or blank host name falls back to the runner's name, so "  " counts as no name.
  std::string host = host_name ? std::string(util::trim(*host_name)) : std::string();
  hello.host_label = host.empty() ? instance.config->name : std::move(host);
  // An unknown directory is sent as an empty string. A path that is not valid UTF-8 is decoded
  // lossily rather than failing the hello.
  hello.working_dir =
      working_dir ? util::decode_utf8_lossy(util::path_to_utf8(*working_dir)) : std::string();
  hello.agent_kind = agent_kind_key(instance.config->agent.kind);
  // The cell is empty if the probe failed or has not finished, and the daemon's own version is
  // sent then.
  hello.agent_version = instance.agent_version->get().value_or(KORVEL_VERSION);
  return hello;
}

// Sets the cell whatever the outcome: a failure, a timeout or blank output clears it. The session
// waits for this coroutine to finish, so it has to return in all those cases.
boost::asio::awaitable<void> probe_agent_version(
    platform::Command command, std::shared_ptr<state::Cell<std::optional<std::string>>> cell) {
  // An agent that reads its input meets the end of it at once instead of waiting for the time
  // limit.
  command.set_stdin(platform::Stdio::null());
  // Whatever the agent starts while answering is ended with it, as for a run.
  std::string lineage = platform::new_lineage_tag();
  // The tag has to be on the command before it starts, since end_lineage later finds the leftover
  // processes by it.
  command.lineage(lineage);
  platform::CaptureOptions options;
  options.time_limit = kAgentProbeLimit;
  options.max_output_bytes = 64 * 1024;
  Result<platform::CapturedOutput> out =
      co_await platform::run_and_capture(std::move(command), options);
  (void)co_await async::spawn_blocking(
      [&lineage] { return platform::end_lineage(lineage, agent::kLeftoverGrace); });
  std::optional<std::string> version;
  // Output from a command that timed out or failed could be an error message, so it is not taken
  // for a version.
  if (out.ok() && !out->timed_out && out->status.success()) {
    version = agent_version_line(out->stdout_text);
  }
  cell->set(std::move(version));
}

// Handles of tasks that were not started stay default in the result. Callers get an empty set for
// a duplicate, and only the runner loop for a runner without a transport.
boost::asio::awaitable<RunnerTasks> spawn_runner_instance(
    state::RunnerInstance instance, std::shared_ptr<const state::DaemonHandles> handles) {
  // The tasks are spawned on the executor this coroutine runs on.
  const auto ex = co_await boost::asio::this_coro::executor;
  const std::string runner_id = instance.runner_id.to_string();

  async::TaskHandle<void> probe;
  {
    const std::string& program = agent_binary(*instance.config);
    agent::AgentLaunchEnv env = agent::capture_agent_launch_env(instance.config->codex);
    platform::Command command =
        agent::apply_agent_env(util::path_from_utf8(program), {"--version"}, std::nullopt, env);
    // The probe and the instance share the cell, so the result reaches build_runner_hello without
    // being passed along.
    probe = async::spawn(ex, probe_agent_version(std::move(command), instance.agent_version));
  }

  RunnerTasks tasks;
  // take() hands the receiver out once; a second spawn of the same instance finds nothing and
  // stops before it starts a loop.
  std::optional<async::Receiver<cloud::MailboxEntry>> mailbox = instance.mailbox_rx->take();
  if (!mailbox) {
    log::error(kStartTarget, "mailbox already taken — refusing to spawn a duplicate RunnerLoop",
               {{"inst.runner_id", runner_id}});
    co_return tasks;
  }

  std::optional<PoolBinding> binding;
  std::optional<std::filesystem::path> working_dir;
  {
    // The binding and the directory are read under the same lock, so they agree. The binding holds
    // its own copies, which stay usable after the lock is released. A named workdir with no pool
    // leaves both empty.
    auto pools = co_await handles->pools->read();
    if (instance.config->workdir) {
      auto it = pools->find(*instance.config->workdir);
      if (it != pools->end()) binding = PoolBinding{it->second, it->second.canonical()};
    }
    working_dir = lookup_named_entry(*instance.config, *pools);
  }

  // The instance is copied, as the session below needs it too; the mailbox receiver is moved,
  // since there is one.
  RunnerLoopInputs loop{instance, handles, binding, std::move(*mailbox)};
  tasks.runner_loop = async::spawn(ex, run_runner_loop(std::move(loop)));

  // Without a transport there is no cloud to talk to: the runner loop runs alone, and the
  // acknowledgement receiver is left untaken.
  if (!instance.transport) co_return tasks;

  std::optional<async::Receiver<std::string>> acks = instance.ack_rx->take();
  if (!acks) {
    log::error(kStartTarget, "ack receiver already taken — refusing to spawn a duplicate HttpLoop",
               {{"inst.runner_id", runner_id}});
    co_return tasks;
  }

  std::optional<std::string> host;
  if (handles->services && handles->services->host_name) host = handles->services->host_name();
  cloud::HttpLoopContext ctx;
  ctx.transport = instance.transport;
  ctx.mailbox = instance.mailbox_tx;
  ctx.acks = std::move(*acks);
  std::optional<workspace::WorktreePool> pool;
  if (binding) pool = binding->pool;
  ctx.hooks = std::make_shared<DaemonSessionHooks>(
      instance.state, handles->daemon_state, pool, instance.outbound.endings,
      instance.outbound.approvals);
  // The scheduled refresh listens to the same signal, so one request ends both it and the session.
  // Pausing and resuming use signals of their own and leave the refresh running.
  ctx.disconnect = instance.state.disconnect;
  ctx.pause = instance.state.disconnect_link;
  ctx.resume = instance.state.reconnect;
  ctx.paused = instance.state.link_paused;
  ctx.teardown = instance.teardown;
  ctx.refused = instance.refused_frames;

  // The session opens once the probe has found the agent's version (it has a
  // bound of its own), so the cloud learns the real one. When the session ends
  // (disconnect, revocation, a fatal error) the runner stops being active: it
  // leaves the tables, which closes its mailbox and so ends its loop, and it
  // can be activated again.
  struct SessionStart {
    cloud::HttpLoopContext ctx;
    state::RunnerInstance instance;
    std::optional<std::filesystem::path> working_dir;
    std::optional<std::string> host;
    async::TaskHandle<void> probe;
    std::shared_ptr<const state::DaemonHandles> handles;
  };
  // The start's parts are needed only until the session runs; the session's
  // context moves into the session's own frame. Kept on the heap and let go
  // there, they do not stay in this frame for the runner's whole life.
  auto session = [](std::unique_ptr<SessionStart> s) -> boost::asio::awaitable<void> {
    // build_runner_hello reads the version cell, so the probe has to finish before the hello is
    // built.
    co_await s->probe.join();
    s->ctx.hello = build_runner_hello(s->instance, s->working_dir, s->host);
    // The state, the id and the handles are taken out here because they are needed after s is
    // released.
    const state::DaemonSharedState state = s->instance.state;
    const util::Uuid id = s->instance.runner_id;
    const std::shared_ptr<const state::DaemonHandles> handles = std::move(s->handles);
    auto run = cloud::run_runner_session(std::move(s->ctx));
    // A sender kept here would hold the mailbox open after the runner has left the tables, and its
    // loop would not end.
    s.reset();  // the instance holds a mailbox sender
    co_await std::move(run);
    set_connected(state, false);
    request_runner_disconnect(state);  // ends the scheduled refresh
    // Passing the record limits this to the instance whose session ended; a newer one activated
    // under the same id stays in the tables.
    co_await deactivate_runner(*handles, id, state.record);
  };
  SessionStart start{std::move(ctx), instance, working_dir, std::move(host), probe, handles};
  // The session closure captures nothing, and its argument lives in the coroutine's frame, so the
  // task may outlast this function.
  tasks.http_loop = async::spawn(ex, session(std::make_unique<SessionStart>(std::move(start))));
  tasks.refresh =
      async::spawn(ex, scheduled_refresh(instance.transport, instance.state.disconnect));
  co_return tasks;
}

}  // namespace korvel::daemon
