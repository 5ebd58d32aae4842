// `korvel runner list` and `korvel runner remove`.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>

#include "cli/cli_settings.h"
#include "cli/config_error_texts.h"
#include "cli/confirm.h"
#include "cli/handler_support.h"
#include "cli/pending_add.h"
#include "cli/runner_commands.h"
#include "cli/terminal_text.h"
#include "cloud/cloud_client.h"
#include "cloud/runner_delete.h"
#include "config/config_file.h"
#include "config/mutate.h"
#include "daemon/runner_removal.h"
#include "ipc/client.h"
#include "ipc/endpoint.h"
#include "platform/http/client.h"
#include "state/run_endings.h"
#include "util/async/clock.h"
#include "util/async/co_try.h"
#include "util/async/runtime.h"
#include "util/log.h"
#include "util/path_text.h"
#include "workspace/chat_worktree.h"
#include "workspace/quarantine.h"

namespace korvel::cli {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

constexpr std::string_view kRemoveLogTarget = "korvel::cli::runner";
// Beyond the daemon's own wait for the runner's work: its removal's git steps.
constexpr std::chrono::seconds kDaemonRemovalMargin{15};

enum class RemovalMode { LocalOnly, Unreachable, NoToken, Cloud };

// Any HTTP reply counts: the cloud is there even when it answers 503.
awaitable<bool> cloud_reachable(std::string cloud_url) {
  while (!cloud_url.empty() && cloud_url.back() == '/') cloud_url.pop_back();
  if (cloud_url.empty()) co_return false;
  auto ex = co_await boost::asio::this_coro::executor;
  http::ClientOptions options;
  options.timeout = 4s;
  options.user_agent = cloud::cloud_user_agent();
  auto client = http::Client::create(ex, options);
  if (!client.ok()) co_return false;
  auto reply = co_await client->send(http::Request::get(cloud_url + "/api/v1/runner/health/"));
  co_return static_cast<bool>(reply);
}

// Tells a running daemon once; whatever it answers, the command goes on.
// True when the daemon took the removal on.
awaitable<bool> tell_daemon(const config::Paths& paths, const std::string& name) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::filesystem::path endpoint = config::ipc_socket_path(paths);
  auto connected = co_await ipc::ipc_connect(ex, endpoint);
  if (!connected.ok()) {
    util::log::debug(kRemoveLogTarget,
                     fmt::format("ipc connect to {} failed: {}; skipping daemon-side teardown",
                                 util::path_to_utf8(endpoint), connected.error().full()));
    co_return false;
  }
  ipc::CallOptions options;
  options.limit = 5s;
  ipc::Request request = ipc::request::RunnerRemoveLocal{name};
  auto reply = co_await ipc::ipc_call(*connected, std::move(request), options);
  util::log::Fields fields{{"runner", name}};
  if (!reply.ok()) {
    util::log::debug(kRemoveLogTarget,
                     fmt::format("ipc remove_local call failed: {}; falling back to direct config "
                                 "mutation",
                                 reply.error().full()),
                     fields);
  } else if (std::holds_alternative<ipc::response::Ack>(*reply)) {
    util::log::info(kRemoveLogTarget, "daemon acked local-remove via IPC", fields);
    co_return true;
  } else if (const auto* refused = std::get_if<ipc::response::Error>(&*reply)) {
    util::log::debug(kRemoveLogTarget,
                     fmt::format("ipc remove_local rejected by daemon: {} (code {}); falling back "
                                 "to direct config mutation",
                                 refused->error.message, refused->error.code),
                     fields);
  } else {
    util::log::debug(kRemoveLogTarget,
                     fmt::format("unexpected ipc response from daemon: {}",
                                 ipc::kResponseResultNames[reply->index()]),
                     fields);
  }
  co_return false;
}

bool folder_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found &&
         !ec;
}

// A daemon that took the removal on first lets the runner's chat sessions
// save their work, then deletes the folder itself: the command waits for that
// (bounded by the daemon's own wait and a margin) rather than delete the
// folder under a session that is still saving.
// A daemon that has gone meanwhile (killed) removes nothing more: the wait
// ends then, and the command deletes what is left.
awaitable<void> wait_for_daemon_removal(config::Paths paths, std::filesystem::path dir) {
  const auto deadline =
      std::chrono::steady_clock::now() + daemon::kRemovalWorkLimit + kDaemonRemovalMargin;
  auto ex = co_await boost::asio::this_coro::executor;
  const std::filesystem::path endpoint = config::ipc_socket_path(paths);
  for (int round = 1; folder_exists(dir) && std::chrono::steady_clock::now() < deadline; ++round) {
    co_await async::sleep_for(100ms, async::RealClock::instance());
    if (round % 10 != 0) continue;
    auto connected = co_await ipc::ipc_connect(ex, endpoint);
    if (!connected.ok() && ipc::daemon_absent(connected.error())) co_return;
  }
}

// What the runner's chat worktree holds uncommitted (an agent or a daemon
// killed mid-turn leaves it there) is kept before the runner's folder goes: in
// a ref of the work directory's clone, else with the folder moved beside the
// runner's folder, as the daemon's removal does.
awaitable<void> keep_chat_work(const config::Config& config, const config::RunnerConfig& runner,
                               const std::filesystem::path& dir) {
  const std::filesystem::path chat = workspace::chat_worktree_root(dir);
  if (!folder_exists(chat)) co_return;
  const std::filesystem::path quarantine = daemon::removed_chat_quarantine_dir(dir);
  std::optional<std::filesystem::path> clone;
  for (const auto& w : config.workdir) {
    if (runner.workdir && w.name == *runner.workdir) clone = w.path;
  }
  if (!clone) {
    // No work directory names the clone: the folder is kept whole.
    auto moved = workspace::move_to_quarantine(chat, quarantine);
    if (!moved.ok()) {
      util::log::warn(kRemoveLogTarget, "chat worktree could not be moved to quarantine",
                      {{"path", util::path_to_utf8(chat)}, {"error", moved.error().full()}});
    }
    co_return;
  }
  auto removing = workspace::remove_chat_worktree(*clone, chat, quarantine);
  co_await std::move(removing);
}

// The runs whose records go with the runner's folder while the cloud has not
// had the last word on them: what the daemon's removal left in its note (and
// the note goes), and what is still in the folder the command is about to
// delete. `before`, read before the daemon was told, stands for a folder a
// daemon deleted without leaving a note.
std::set<util::Uuid> undelivered_runs(const std::filesystem::path& dir, bool daemon_took_it,
                                      const std::vector<util::Uuid>& before) {
  std::set<util::Uuid> out;
  const std::filesystem::path note = daemon::removal_undelivered_note(dir);
  std::ifstream in(note);
  if (in) {
    for (std::string line; std::getline(in, line);) {
      if (auto id = util::Uuid::parse(line); id.ok()) out.insert(*id);
    }
    in.close();
    std::error_code ec;
    std::filesystem::remove(note, ec);
  } else if (daemon_took_it && !folder_exists(dir)) {
    out.insert(before.begin(), before.end());
  }
  if (folder_exists(dir)) {
    for (const util::Uuid& run : ::korvel::state::runs_not_confirmed(dir)) out.insert(run);
  }
  return out;
}

// `quiet` (the terminal UI's removal): nothing is printed, the cloud's refusal
// comes back in the error.
awaitable<Status> remove_runner(runner::RemoveArgs args, config::Paths paths, bool quiet = false) {
  CO_TRY_ASSIGN(config::Config config, config::load_config(paths));
  const config::RunnerConfig* found = nullptr;
  for (const auto& r : config.runner) {
    if (r.name == args.name) found = &r;
  }
  if (!found) {
    // Not in config.toml, but perhaps in the cloud: an ended `runner add`.
    std::optional<Status> unstored =
        co_await remove_unstored_runner(paths, config, args.name, quiet);
    if (unstored) co_return std::move(*unstored);
    co_return Err(err_no_runner_named(args.name));
  }
  const util::Uuid runner_id = found->runner_id;
  // The name may be one the cloud gave the runner.
  const std::string shown = terminal_safe(args.name);
  const std::string cloud_url = config.daemon.cloud_url;

  RemovalMode mode = RemovalMode::LocalOnly;
  std::string question;
  std::optional<std::string> token;
  if (args.local_only) {
    question = fmt::format("Remove the local instance of '{}'? The cloud row will not be touched.",
                           shown);
  } else {
    token = config.cli ? config.cli->token : std::nullopt;
    if (!token) {
      mode = RemovalMode::NoToken;
      question = fmt::format(
          "No CLI token configured (run `korvel auth login` to authenticate this host with the "
          "cloud); cloud-side deregistration is not possible from this CLI. Only the local "
          "runner instance for '{}' can be deleted — delete the cloud row from the web UI. "
          "Continue?",
          shown);
    } else if (co_await cloud_reachable(cloud_url)) {
      mode = RemovalMode::Cloud;
      question =
          fmt::format("Delete runner '{}' from cloud and remove the local instance?", shown);
    } else {
      mode = RemovalMode::Unreachable;
      question = fmt::format(
          "Cannot reach the cloud right now. Only the local runner instance for '{}' can be "
          "deleted, continue?",
          shown);
    }
  }
  if (!args.yes && !confirm(question, false)) {
    write_out(fmt::format("Aborted; runner '{}' was not removed.\n", shown));
    co_return Status();
  }

  const std::filesystem::path dir = config::runner_data_dir(paths, runner_id);
  if (mode == RemovalMode::Cloud) {
    // The cloud row goes for good: the local removal that follows must be
    // known to work first (a read-only folder would leave a runner here
    // that the cloud no longer knows).
    CO_TRY(config::check_config_writable(paths));
    if (folder_exists(dir)) {
      CO_TRY(check_folder_writable(dir.parent_path()));
    }
    Status deleted = co_await cloud::delete_runner_in_cloud(cloud_url, *token, runner_id, true);
    if (!deleted.ok()) {
      if (quiet) co_return Err(std::move(deleted).error().context("cloud delete-runner failed"));
      std::fflush(stdout);
      std::string text = fmt::format(
          "cloud delete-runner failed: {}\n\nTo remove this runner from the cloud, use the web "
          "UI's\n\"Delete\" button on the runners page.\nTo clean up local state only, re-run "
          "with --local-only:\n  korvel runner remove {} --local-only --yes\n",
          deleted.error().full(), shown);
      std::fputs(terminal_safe(text).c_str(), stderr);
      co_return Err(Error("cloud delete-runner failed"));
    }
  }
  // The daemon learns of a cloud deletion only at its next poll: it is told
  // at once in every mode, so that its chat sessions save their work first.
  const config::RunnerConfig runner = *found;
  // Read before the daemon is told: a daemon that deletes the folder and dies
  // before it says what it could not deliver leaves only this.
  const std::vector<util::Uuid> before = ::korvel::state::runs_not_confirmed(dir);
  {
    std::error_code stale;
    std::filesystem::remove(daemon::removal_undelivered_note(dir), stale);
  }
  const bool daemon_took_it = co_await tell_daemon(paths, args.name);
  if (daemon_took_it) co_await wait_for_daemon_removal(paths, dir);
  const std::set<util::Uuid> undelivered = undelivered_runs(dir, daemon_took_it, before);

  auto saved = config::mutate_config(paths, [&](config::Config& c) -> Status {
    std::erase_if(c.runner,
                  [&](const config::RunnerConfig& r) { return r.runner_id == runner_id; });
    return {};
  });
  if (!saved.ok()) co_return Err(std::move(saved).error());
  // A record an ended `runner add` left of it would finish it again.
  forget_pending_adds_of(paths, runner_id);
  if (folder_exists(dir)) {
    co_await keep_chat_work(config, runner, dir);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  if (quiet) co_return Status();
  for (const util::Uuid& run : undelivered) {
    write_out(fmt::format(
        "The cloud has not taken the ending of run {0}; the cloud will show run {0} as running.\n",
        run.to_string()));
  }
  switch (mode) {
    case RemovalMode::LocalOnly:
      write_out(
          fmt::format("Removed runner {} from local config (cloud row not touched).\n", shown));
      break;
    case RemovalMode::Unreachable:
      write_out(
          fmt::format("Removed runner {} locally. The cloud row remains; delete it from the web "
                      "UI when you're back online.\n",
                      shown));
      break;
    case RemovalMode::NoToken:
      write_out(
          fmt::format("Removed runner {} locally. The cloud row remains; delete it from the web "
                      "UI, or run `korvel auth login` and re-run this command to enable "
                      "cloud-side delete.\n",
                      shown));
      break;
    case RemovalMode::Cloud:
      write_out(fmt::format("Removed runner {} (cloud + local).\n", shown));
      break;
  }
  co_return Status();
}

}  // namespace

std::string runner_table(const std::vector<config::RunnerConfig>& runners) {
  std::string text = fmt::format("{:<24} {:<36} {:<24}\n", "NAME", "RUNNER_ID", "PROJECT");
  for (const auto& r : runners)
    text += fmt::format("{:<24} {:<36} {:<24}\n", terminal_safe(r.name), r.runner_id.to_string(),
                        terminal_safe(r.project_slug.value_or("?")));
  return text;
}

FlowResult print_runner_list(runner::List, FlowContext& ctx) {
  TRY_ASSIGN(config::Config config, config::load_config(ctx.paths));
  if (config.runner.empty()) {
    write_out("No runners configured. Add one with `korvel runner add --name … --project …`.\n");
    return 0;
  }
  write_out(runner_table(config.runner));
  return 0;
}

awaitable<Status> remove_runner_quietly(std::string name, config::Paths paths) {
  runner::RemoveArgs args;
  args.name = std::move(name);
  args.yes = true;
  co_return co_await remove_runner(std::move(args), std::move(paths), true);
}

FlowResult run_runner_remove(runner::RemoveArgs args, FlowContext& ctx) {
  TRY(ctx.runtime.block_on(remove_runner(std::move(args), ctx.paths)));
  return 0;
}

void install_runner_handlers(HandlerTable& table) {
  table.set<runner::AddArgs>(run_runner_add);
  table.set<runner::List>(print_runner_list);
  table.set<runner::RemoveArgs>(run_runner_remove);
}

}  // namespace korvel::cli
