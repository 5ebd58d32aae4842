// The hidden `korvel connect`: enrollment with a one-time (or revive) token.
#include "cli/connect_command.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>

#include "cli/cloud_url_check.h"
#include "cli/handler_support.h"
#include "cli/hostname.h"
#include "cli/runner_checks.h"
#include "cli/service_hooks.h"
#include "cli/terminal_text.h"
#include "cloud/cloud_client.h"
#include "cloud/enroll.h"
#include "cloud/runner_create.h"
#include "config/config_file.h"
#include "config/credentials.h"
#include "config/mutate.h"
#include "util/async/co_try.h"
#include "util/async/runtime.h"
#include "util/time.h"

namespace korvel::cli {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// Only reports: a failed restart is printed to standard output with `hint` as the way forward, and
// nothing is returned. Both callers go on to finish with success, because the credentials or the
// config are already stored by then.
void report_reload(const ReloadOutcome& outcome, std::string_view hint) {
  if (outcome.ok) {
    write_out(fmt::format("Service restarted ({}).\n", outcome.summary));
    return;
  }
  write_out(fmt::format("Service restart did not complete cleanly: {}\n", outcome.summary));
  if (outcome.detail) write_out(fmt::format("\n{}\n", *outcome.detail));
  write_out(hint);
}

// Builds the `[[runner]]` block from the cloud's reply and the command line. Names, id and slugs
// come from the reply; the working directory and the agent come from the arguments when given.
config::RunnerConfig new_block(const connect::Args& args, const config::Paths& paths,
                               const cloud::EnrollResponse& reply) {
  config::RunnerConfig block;
  block.name = reply.runner_name;
  block.runner_id = reply.runner_id;
  block.workspace_slug = reply.workspace_slug;
  block.project_slug = reply.project_identifier;
  block.workspace.working_dir =
      args.working_dir.value_or(config::runner_data_dir(paths, reply.runner_id) / "workspace");
  // The kind has to be set before the next statement, which reads it to decide how `--model` and
  // `--reasoning-effort` apply.
  block.agent.kind = args.agent.value_or(config::kDefaultAgentKind);
  apply_agent_sections(
      block, resolve_model_and_effort(block.agent.kind, args.model, args.reasoning_effort));
  return block;
}

// The steps run from harmless to lasting: local checks first, then the cloud call that spends the
// token, then the credentials file, then config.toml, and the service last. Each failure before
// the cloud call leaves the token unused, so new checks that need no reply belong above it.
awaitable<Status> run_connect(connect::Args args, config::Paths paths) {
  // Standard output is buffered apart from stderr; flushing it first keeps earlier output ahead of
  // the warning.
  std::fflush(stdout);
  std::fputs(
      "Warning: `korvel connect` is deprecated and hidden from normal help. For new runners, run "
      "`korvel auth login --url <URL>` and then `korvel runner add --project <PROJECT>`. This "
      "command remains only for existing one-time enrollment or revive tokens.\n",
      stderr);
  CO_TRY(validate_cloud_url(args.url));

  std::error_code ec;
  bool configured = std::filesystem::exists(config::config_toml_path(paths), ec) && !ec;
  std::optional<config::Config> existing;
  if (configured) {
    auto loaded = config::load_config(paths);
    if (!loaded.ok())
      co_return Err(std::move(loaded).error().context("loading existing config.toml"));
    // The URLs are compared as exact text, so the same address with an added trailing slash counts
    // as another cloud.
    if (loaded->daemon.cloud_url != args.url)
      co_return Err(Error::format(
          "this machine is already enrolled with cloud {} — refusing to add a runner pointing at "
          "{}. Run `korvel remove` first if you want to re-enroll against a different cloud.",
          loaded->daemon.cloud_url, args.url));
    // Checked only for a directory the user chose; the default one lies under the new runner's own
    // data directory, whose id is not known yet.
    if (args.working_dir) {
      CO_TRY(check_working_dir_overlap(loaded->runner, *args.working_dir));
    }
    // This snapshot serves only to recognise a runner that is already configured. The later change
    // works on the config handed to it under the lock, not on this copy.
    existing = std::move(loaded).value();
  }

  // An enrollment token is used up by the cloud: know first that what it
  // returns can be stored.
  CO_TRY(config::check_config_writable(paths));
  std::string host = args.host_label ? *args.host_label : host_label("unknown-host");
  auto ex = co_await boost::asio::this_coro::executor;
  CO_TRY_ASSIGN(cloud::CloudClient client, cloud::new_cloud_client(ex, args.url, 60s));
  auto enrolled = co_await cloud::enroll_runner(client, args.token, host);
  if (!enrolled) co_return Err(enrolled.error().to_error().context("cloud enrollment failed"));
  cloud::EnrollResponse reply = std::move(enrolled).value();

  // The directory is named by the runner id, which only the reply supplies, so it cannot be
  // prepared before enrolling. It has to exist before the credentials are written into it.
  std::filesystem::path runner_dir = config::runner_data_dir(paths, reply.runner_id);
  CO_TRY(config::ensure_runner_dirs(runner_dir));
  auto written = co_await cloud::save_runner_credentials(
      config::runner_credentials_path(runner_dir), reply.runner_name, reply.refresh_token,
      reply.runner_id, reply.refresh_token_generation);
  if (!written)
    co_return Err(written.error().to_error().context("writing runner credentials failed"));

  const ServiceOps& ops = service_ops();
  if (existing) {
    for (const auto& r : existing->runner) {
      // A known runner is recognised by its id, not by its name. Its block is left alone, so
      // `--model`, `--agent` and the other runner settings have no effect on this path; only the
      // credentials written above are new, and the daemon is restarted to read them.
      if (r.runner_id != reply.runner_id) continue;
      write_out(
          fmt::format("Re-enrolled runner {} ({}) — local config left as-is, refresh token "
                      "rotated.\nRestarting service to pick up the new credentials…\n",
                      reply.runner_name, reply.runner_id.to_string()));
      ReloadOutcome outcome = co_await ops.reload(paths, false);
      report_reload(outcome,
                    "\nThe new credentials were written. Try `korvel restart` manually.\n");
      co_return Status();
    }
  }

  // The block goes in under the configuration lock, checked like every other
  // change, so a concurrent writer's change is neither lost nor overwritten.
  config::RunnerConfig block = new_block(args, paths, reply);
  auto saved = config::mutate_config_or_new(paths, args.url, [&](config::Config& c) -> Status {
    // The same test as before the enrollment, repeated because another process may have written
    // config.toml while the cloud was being asked. An error returned here becomes the error of the
    // whole call.
    if (c.daemon.cloud_url != args.url)
      return Err(Error::format(
          "this machine is already enrolled with cloud {} — refusing to add a runner pointing at "
          "{}. Run `korvel remove` first if you want to re-enroll against a different cloud.",
          c.daemon.cloud_url, args.url));
    c.runner.push_back(block);
    return {};
  });
  if (!saved.ok()) co_return Err(std::move(saved).error());
  // The machine-level credentials are written only on a first enrollment, with the first runner's
  // id and name as the connection's. The connection secret is left unset.
  if (!configured) {
    config::Credentials creds;
    creds.connection_id = reply.runner_id;
    creds.connection_name = reply.runner_name;
    creds.issued_at = util::system_clock().now();
    CO_TRY(config::save_credentials(paths, creds));
  }
  write_out(fmt::format("Enrolled runner {} ({}) (host_label={}).\nWorkspace: {}; protocol v{}.\n",
                        terminal_safe(reply.runner_name), reply.runner_id.to_string(),
                        terminal_safe(host), terminal_safe(reply.workspace_slug),
                        reply.protocol_version));

  // `configured` is still the answer from the start of the run, although config.toml exists by now
  // in either case. A machine that had a config gets a restart; only a fresh one goes on to the
  // install below.
  if (configured) {
    write_out("\nAdded runner to existing daemon. Restarting service to load the new config…\n");
    ReloadOutcome outcome = co_await ops.reload(paths, false);
    report_reload(outcome,
                  "\nThe runner config was written successfully. Try `korvel restart` manually.\n");
    co_return Status();
  }
  if (args.skip_service) {
    write_out("\nSkipping service install (--skip-service).\n");
    co_return Status();
  }
  // Install comes before start, and either failure ends the command with an error. The enrollment
  // and the config written above stay in place.
  CO_TRY(co_await ops.install(paths));
  CO_TRY(co_await ops.start(paths));
  write_out("\nService installed and running.\n");
  co_return Status();
}

}  // namespace

// Runs the coroutine to its end on the context's runtime. An error goes to the caller through
// `TRY`; every other outcome, including a restart that was only reported as incomplete, gives exit
// status 0.
FlowResult run_connect_command(connect::Args args, FlowContext& ctx) {
  TRY(ctx.runtime.block_on(run_connect(std::move(args), ctx.paths)));
  return 0;
}

// The table finds the handler by the argument type, so `connect::Args` is the key here.
void install_connect_handler(HandlerTable& table) { table.set<connect::Args>(run_connect_command); }

}  // namespace korvel::cli
