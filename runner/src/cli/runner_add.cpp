// `korvel runner add`: sign in when needed, create the runner in the cloud,
// persist it (rolling the cloud row back when that fails), then tell the user
// how it was pooled, write the context file, bring the service up and check
// that the agent program runs.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <memory>

#include "cli/browser.h"
#include "cli/cli_settings.h"
#include "cli/cloud_url_check.h"
#include "cli/device_login.h"
#include "cli/handler_support.h"
#include "cli/hostname.h"
#include "cli/pending_add.h"
#include "cli/runner_block.h"
#include "cli/runner_checks.h"
#include "cli/runner_commands.h"
#include "cli/service_hooks.h"
#include "cli/terminal_text.h"
#include "cli/workspace_context.h"
#include "cloud/cloud_client.h"
#include "cloud/runner_create.h"
#include "cloud/runner_delete.h"
#include "config/approval_policy.h"
#include "config/config_file.h"
#include "config/mutate.h"
#include "config/runner_name.h"
#include "config/working_dir_check.h"
#include "platform/process/capture.h"
#include "platform/signal_latch.h"
#include "platform/terminal.h"
#include "util/async/clock.h"
#include "util/async/co_try.h"
#include "util/async/runtime.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/text.h"
#include "workspace/git.h"

namespace korvel::cli {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

constexpr std::string_view kRunnerLogTarget = "korvel::cli::runner";

struct AgentProgram {
  std::string_view program;
  std::string_view install_page;
};

AgentProgram agent_program(config::AgentKind kind) {
  switch (kind) {
    case config::AgentKind::Codex:
      return {"codex", "https://github.com/openai/codex"};
    case config::AgentKind::ClaudeCode:
      return {"claude", "https://docs.anthropic.com/en/docs/claude-code/setup"};
    case config::AgentKind::CursorAgent:
      return {"cursor-agent", "https://cursor.com/downloads"};
    case config::AgentKind::OpenClaw:
      return {"acpx", "https://github.com/openclaw/acpx"};
    case config::AgentKind::Grok:
      return {"grok", "https://x.ai/cli"};
    case config::AgentKind::MuseCode:
      return {"muse", "https://ai.meta.com/muse-code"};
  }
  return {"codex", "https://github.com/openai/codex"};
}

// `<program> --version` starts and exits 0, within ten seconds.
awaitable<bool> agent_program_runs(std::string program) {
  platform::Command command(std::move(program));
  command.arg("--version").set_stdin(platform::Stdio::null());
  platform::CaptureOptions options{10s};
  auto ran = co_await platform::run_and_capture(std::move(command), options);
  co_return ran.ok() && !ran->timed_out && ran->status.success();
}

awaitable<void> check_agent_program(config::AgentKind kind) {
  AgentProgram a = agent_program(kind);
  if (co_await agent_program_runs(std::string(a.program))) co_return;
  std::string_view name = agent_display_name(kind);
  write_out(fmt::format("\n⚠ Korvel could not run the {} CLI (`{}`) on this machine.\n", name,
                        a.program));
  write_out(
      fmt::format("  This runner drives {}, so its runs will fail until `{}` is installed and "
                  "runnable on PATH.\n",
                  name, a.program));
  write_out(fmt::format("  Install it from: {}\n", a.install_page));
  if (!platform::is_terminal(platform::kStdoutFd) || !platform::is_terminal(platform::kStdinFd))
    co_return;
  write_out("  Opening the install page in your browser in ");
  for (int n = 5; n >= 1; --n) {
    write_out(fmt::format("{}… ", n));
    co_await async::sleep_for(1s);
  }
  write_out("\n");
  auto ex = co_await boost::asio::this_coro::executor;
  write_out(open_browser(std::string(a.install_page), ex).ok()
                ? "  (Opened the install page in your default browser.)\n"
                : "  (Open the link above to install, then re-run if needed.)\n");
}

std::filesystem::path absolute_or_same(const std::filesystem::path& p) {
  if (p.empty()) return p;
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  return ec ? p : abs;
}

awaitable<void> report_binding(const AddedRunner& added, const runner::AddArgs& args) {
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, pool::Named>) {
          write_out(fmt::format("Runner bound to work dir {} (leases worktrees from its pool){}.\n",
                                util::quoted(b.workdir), migrated_runners_note(b.rebound)));
        } else if constexpr (std::is_same_v<B, pool::NotPooled>) {
          if (args.no_pool || args.workdir) return;
          std::filesystem::path dir = absolute_or_same(added.runner.workspace.working_dir);
          if (workspace::is_git_checkout(dir)) return;
          write_out(fmt::format(
              "Runner added non-pooled: working_dir {} is not a git repo yet. Once it's cloned, "
              "enable concurrent chat by pooling it: `korvel workdir add --name <n> --path {}` "
              "then rebind with `--workdir <n>`.\n",
              util::path_to_utf8(dir), util::path_to_utf8(dir)));
        }
      },
      added.binding);
  const auto* automatic = std::get_if<pool::Automatic>(&added.binding);
  if (!automatic) co_return;
  std::string head = fmt::format(
      "Auto-pooled runner via work dir {}{}{}", util::quoted(automatic->workdir),
      automatic->created ? " (pool_size 2)" : "", migrated_runners_note(automatic->rebound));
  auto branch = co_await workspace::git_current_branch(automatic->path);
  if (!branch.ok() || !*branch) {
    write_out(head + ". Pass --no-pool for the legacy single-dir mode.\n");
    co_return;
  }
  Status detached = co_await workspace::git_detach_head(automatic->path);
  if (detached.ok()) {
    write_out(
        fmt::format("{}; detached the canonical clone off {} so worktrees lease freely. Pass "
                    "--no-pool for the legacy single-dir mode.\n",
                    head, **branch));
  } else {
    write_out(fmt::format(
        "{}. Note: couldn't detach the canonical clone off {} ({}); runs pinning {} "
        "will wait until you run `git -C {} checkout --detach`.\n",
        head, **branch, detached.error().full(), **branch, util::path_to_utf8(automatic->path)));
  }
}

// Takes the new runner out of config.toml, its credentials off the disk and
// its row out of the cloud, and then its record: every failure here is
// swallowed, but one that leaves the cloud's row keeps the record, through
// which `runner remove` of that name still finds the row.
awaitable<void> roll_back(const config::Paths& paths, const cloud::EnrollResponse& reply,
                          const std::string& cloud_url, const std::string& token,
                          const PendingAdd& pending) {
  (void)config::mutate_config(paths, [&](config::Config& c) -> Status {
    std::erase_if(c.runner,
                  [&](const config::RunnerConfig& r) { return r.runner_id == reply.runner_id; });
    return {};
  });
  std::error_code ec;
  std::filesystem::remove(
      config::runner_credentials_path(config::runner_data_dir(paths, reply.runner_id)), ec);
  Status deleted = co_await cloud::delete_runner_in_cloud(cloud_url, token, reply.runner_id, true);
  if (!deleted.ok()) {
    util::log::warn(kRunnerLogTarget,
                    fmt::format("cloud rollback of orphaned runner failed: {}; `korvel runner "
                                "remove {}` deletes it, or the web UI",
                                deleted.error().full(), reply.runner_name));
    co_return;
  }
  end_pending_add(pending);
}

// Ctrl-C (or SIGTERM) from just before the runner is created in the cloud
// until the daemon runs it: caught and remembered, so the command can finish
// the step it is in (the create request has its time limit; a restart is never
// cut between its stop and its start) and then keep or undo it, instead of
// dying with a cloud row that config.toml does not know, or with no daemon.
awaitable<Result<std::unique_ptr<platform::SignalLatch>>> watch_interrupts() {
  auto latch = co_await platform::SignalLatch::install();
  if (!latch.ok())
    co_return Err(std::move(latch).error().context("catching Ctrl-C during runner creation"));
  co_return std::move(latch).value();
}

// The daemon's start or restart for the new runner. What an interrupt left,
// when one came; nothing when the step went through.
awaitable<Result<std::optional<std::string>>> service_step(const config::Paths& paths,
                                                           bool first_runner,
                                                           const platform::SignalLatch& watch) {
  const ServiceOps& ops = service_ops();
  if (first_runner) {
    write_out(
        "First runner on this host — installing service so the daemon starts automatically.\n");
    CO_TRY(co_await ops.install(paths));
    if (watch.caught())
      co_return std::optional<std::string>(
          "the service was installed, but the daemon was not started; `korvel start` starts it");
    CO_TRY(co_await ops.start(paths));
  } else {
    ReloadOutcome reload = co_await ops.reload(paths, false);
    if (reload.interrupted) co_return std::optional<std::string>(reload.summary);
    if (!reload.ok) {
      write_out(fmt::format("(Service restart did not complete cleanly: {})\n", reload.summary));
      if (reload.detail) write_out(*reload.detail + "\n");
    }
  }
  if (watch.caught())
    co_return std::optional<std::string>(
        first_runner ? "the daemon was started; the agent program check was skipped"
                     : "the daemon was restarted; the agent program check was skipped");
  co_return std::optional<std::string>();
}

awaitable<Result<int>> add_runner(runner::AddArgs args, config::Paths paths) {
  // 1. Name.
  std::optional<std::string> name;
  if (args.name) {
    std::string trimmed(util::trim(*args.name));
    if (!trimmed.empty()) {
      if (auto refused = config::validate_runner_name(trimmed))
        co_return Err(Error(config::runner_name_error_display(*refused))
                          .context(fmt::format("invalid --name {}; use an identifier like "
                                               "`test-runner`, or omit --name to let Korvel "
                                               "assign one",
                                               config::quoted_runner_name(trimmed))));
      name = trimmed;
    }
  }
  // config.toml as this command reads it, once; after a login, as the
  // login's locked write saved it.
  CO_TRY_ASSIGN(std::optional<config::Config> config, load_config_if_present(paths));
  // 2. Cap, 3. named work dir.
  if (config) {
    const config::Config& c = *config;
    if (c.runner.size() >= kRunnerCap)
      co_return Err(Error::format(
          "daemon already at the {}-runner cap; remove one with `korvel runner remove <NAME>` "
          "first",
          kRunnerCap));
    if (args.workdir) {
      bool found = false;
      for (const auto& w : c.workdir) found |= w.name == *args.workdir;
      if (!found)
        co_return Err(Error::format(
            "no work dir named {}; add it first with `korvel workdir add --name {} --path <repo>`",
            util::quoted(*args.workdir), *args.workdir));
    }
  } else if (args.workdir) {
    co_return Err(Error::format(
        "no work dir named {}; add it first with `korvel workdir add --name {} --path <repo>`",
        util::quoted(*args.workdir), *args.workdir));
  }
  // 4. Deprecation.
  if (args.no_pool && !args.workdir) {
    std::fflush(stdout);
    std::fputs(
        "Warning: `korvel runner add --no-pool` is deprecated. New runners should use the "
        "default worktree pool mode or `--workdir <name>`.\n",
        stderr);
  }
  // 5. CLI token, signing in first when there is none.
  std::optional<std::string> token = cli_token(config);
  if (!token) {
    write_out("No Korvel auth token found; starting `korvel auth login` first.\n");
    auth::login::Args login;
    if (args.url) login.url = strip_trailing_slashes(*args.url);
    login.workspace = args.workspace;
    login.no_browser =
        !platform::is_terminal(platform::kStderrFd) && !platform::is_terminal(platform::kStdinFd);
    auto logged_in = co_await device_code_login(std::move(login), paths, config, process_console());
    if (!logged_in.ok())
      co_return Err(std::move(logged_in).error().context("auth login before runner add failed"));
    config = std::move(logged_in->saved);
    token = cli_token(config);
    if (!token)
      co_return Err(Error("auth login completed but no CLI token was written to config.toml"));
  }
  const std::string api_key = *token;
  // 6. Cloud URL.
  if (!config)
    co_return Err(
        Error("no [daemon].cloud_url configured — run `korvel auth login --url <URL>` first"));
  const config::Config& loaded = *config;
  if (args.working_dir) {
    CO_TRY(config::check_outside_runner_data(paths, loaded, *args.working_dir));
  }
  const std::string cloud_url = loaded.daemon.cloud_url;
  if (args.url) {
    std::string given = strip_trailing_slashes(*args.url);
    if (given != cloud_url)
      co_return Err(Error::format(
          "this host is already configured for cloud {} — refusing --url {}", cloud_url, given));
  }
  // The token goes nowhere but https or this machine.
  CO_TRY(validate_cloud_url(cloud_url));
  // 7.-10.
  std::string host = host_label("unknown-host");
  auto dev_machine = persist_dev_machine_id(paths);
  if (!dev_machine.ok())
    co_return Err(std::move(dev_machine).error().context("ensuring local dev-machine identity"));
  auto ex = co_await boost::asio::this_coro::executor;
  auto client = cloud::new_cloud_client(ex, cloud_url, 60s);
  if (!client.ok())
    co_return Err(std::move(client).error().context("building HTTP transport for cloud"));
  const std::optional<std::string> bound = workspace_binding(config);
  // 11. Create.
  cloud::CreateRunnerInput input;
  input.dev_machine_id = *dev_machine;
  input.project = args.project;
  input.host_label = host;
  input.workspace_slug = args.workspace ? args.workspace : bound;
  input.name = name;
  input.pod = args.pod;
  // What an earlier `runner add` left: one the cloud answered is finished
  // with its recorded answer (this name) or dropped (config.toml holds it);
  // one that never heard the answer is replaced by this one's.
  std::optional<PendingAdd> earlier_created;
  std::optional<PendingAdd> earlier_unanswered;
  for (PendingAdd& p : pending_adds(paths, cloud_url)) {
    if (p.reply &&
        std::any_of(loaded.runner.begin(), loaded.runner.end(), [&](const config::RunnerConfig& r) {
          return r.runner_id == p.reply->runner_id;
        })) {
      end_pending_add(p);
    } else if (p.reply && name && p.reply->runner_name == *name) {
      earlier_created = std::move(p);
    } else if (!p.reply && name && p.name == *name) {
      earlier_unanswered = std::move(p);
    } else if (!p.reply && !p.name) {
      print_warning(
          "an earlier `korvel runner add` was ended before it heard the cloud's answer; if the "
          "cloud UI shows a runner of this machine that `korvel runner list` does not, delete it "
          "there");
      end_pending_add(p);
    }
  }
  CO_TRY_ASSIGN(std::unique_ptr<platform::SignalLatch> watch, co_await watch_interrupts());
  PendingAdd pending;
  cloud::EnrollResponse reply;
  if (earlier_created) {
    pending = std::move(*earlier_created);
    reply = *pending.reply;
    write_out(fmt::format(
        "Finishing runner {} ({}), which an interrupted `korvel runner add` created in the cloud "
        "but did not store here.\n",
        terminal_safe(reply.runner_name), reply.runner_id.to_string()));
  } else {
    // On disk before the cloud is asked: a command ended while the request is
    // out leaves a record of the name it asked for.
    auto begun = begin_pending_add(paths, name, cloud_url);
    if (!begun.ok()) {
      co_await watch->release();
      co_return Err(std::move(begun).error());
    }
    pending = std::move(begun).value();
    auto created = co_await cloud::create_runner_in_cloud(*client, api_key, std::move(input));
    // An answer that is the cloud's own says it created nothing; without one
    // (no reply, a reply that cannot be read) the record stays.
    const bool made_nothing = !created &&
                              created.error().kind() != cloud::TransportError::Kind::Network &&
                              created.error().kind() != cloud::TransportError::Kind::Timeout &&
                              created.error().kind() != cloud::TransportError::Kind::Protocol;
    // The answer goes on disk before anything else is done with it.
    Status recorded = created ? record_reply(pending, *created) : Status();
    if (watch->caught() || !recorded.ok()) {
      if (created) co_await roll_back(paths, *created, cloud_url, api_key, pending);
      co_await watch->release();
      if (!recorded.ok())
        co_return Err(std::move(recorded).error().context(
            "the runner just created in the cloud was deleted again"));
      if (made_nothing) end_pending_add(pending);
      co_return report_interrupt(created ? "the runner just created in the cloud was deleted again"
                                         : "no runner was created");
    }
    if (!created) {
      co_await watch->release();
      if (made_nothing) end_pending_add(pending);
      Error failed = created.error().to_error().context(
          fmt::format("cloud rejected runner creation against {}", cloud_url));
      if (earlier_unanswered &&
          created.error().to_error().full().find("runner_name_taken") != std::string::npos)
        failed = std::move(failed).context(fmt::format(
            "the runner {} may be one an interrupted `korvel runner add` on this machine created "
            "before it heard the cloud's answer: delete it in the cloud UI, then run `korvel "
            "runner remove {}` to forget that attempt here",
            terminal_safe(*name), terminal_safe(*name)));
      co_return Err(std::move(failed));
    }
    if (earlier_unanswered) end_pending_add(*earlier_unanswered);
    reply = std::move(created).value();
  }
  // The cloud may choose the name (none was given): it must pass the rule a
  // typed name passes before anything is written here.
  if (auto refused = config::validate_runner_name(reply.runner_name)) {
    co_await roll_back(paths, reply, cloud_url, api_key, pending);
    co_await watch->release();
    co_return Err(Error(config::cloud_runner_name_refused(reply.runner_name, *refused)));
  }
  // 12.-13. Persist, or undo the creation.
  NewRunner block;
  block.reply = reply;
  block.cloud_url = cloud_url;
  block.working_dir = args.working_dir;
  block.agent = args.agent;
  block.model = args.model;
  block.effort = args.reasoning_effort;
  if (args.workdir)
    block.binding = binding::Named{*args.workdir};
  else if (args.no_pool)
    block.binding = binding::None{};
  auto added = co_await add_runner_block(paths, std::move(block));
  if (!added.ok()) {
    co_await roll_back(paths, reply, cloud_url, api_key, pending);
    co_await watch->release();
    co_return Err(std::move(added).error().context("persisting new runner to config.toml"));
  }
  end_pending_add(pending);
  // Both sides know the runner now: an interrupt that came while it was being
  // stored keeps it, and only the steps after are skipped.
  if (watch->caught()) {
    co_await watch->release();
    co_return report_interrupt(
        fmt::format("runner {} was added, but the daemon was not started or restarted for it",
                    terminal_safe(added->runner.name)));
  }
  // 14.-16.
  co_await report_binding(*added, args);
  write_out(fmt::format("Added runner {} ({}) under project {}.\n",
                        terminal_safe(added->runner.name), added->runner.runner_id.to_string(),
                        terminal_safe(reply.project_identifier)));
  if (auto note = config::approval_policy_not_consulted(added->runner.agent.kind,
                                                        added->runner.approval_policy)) {
    print_warning(*note + ".");
  }
  if (workspace::is_git_checkout(added->runner.workspace.working_dir)) {
    auto written = co_await write_run_context_file(paths, added->runner.workspace.working_dir,
                                                   reply.project_identifier);
    if (!written)
      write_out(fmt::format("(Runner was added, but .korvel/context.md was not written: {})\n",
                            written.error().message));
  } else {
    write_out("Workspace context will be written after the runner resolves its git workspace.\n");
  }
  // 17.-18.
  auto served = co_await service_step(paths, added->first_runner, *watch);
  co_await watch->release();
  if (!served.ok()) co_return Err(std::move(served).error());
  if (*served)
    co_return report_interrupt(
        fmt::format("runner {} was added; {}", terminal_safe(added->runner.name), **served));
  co_await check_agent_program(args.agent);
  co_return 0;
}

}  // namespace

std::string migrated_runners_note(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  return fmt::format("; migrated existing legacy runner(s): {}", fmt::join(names, ", "));
}

FlowResult run_runner_add(runner::AddArgs args, FlowContext& ctx) {
  return ctx.runtime.block_on(add_runner(std::move(args), ctx.paths));
}

}  // namespace korvel::cli
