/*
 * Takes the host out of service in a fixed order: check that the local files can go, stop and
 * uninstall the service, delete the cloud runners, revoke the token, then erase credentials and
 * configuration. The handler either fails with a listing or blocks on the teardown coroutine. A
 * failed cloud call is noted and the run goes on, while a failure in the service step or in a
 * local deletion ends it with an error. The loaded configuration supplies the cloud URL, the token
 * and the runner ids, so it is read first and its file deleted last.
 */
#include "cli/remove_command.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "cli/cli_settings.h"
#include "cli/credential_request.h"
#include "cli/handler_support.h"
#include "cli/service_commands.h"
#include "cli/terminal_text.h"
#include "cloud/cloud_client.h"
#include "cloud/runner_delete.h"
#include "config/config_file.h"
#include "config/mutate.h"
#include "platform/http/client.h"
#include "platform/http/reason_phrase.h"
#include "platform/http/url.h"
#include "service/backend.h"
#include "util/async/co_try.h"
#include "util/async/runtime.h"
#include "util/log.h"
#include "util/path_text.h"

namespace korvel::cli {

using boost::asio::awaitable;

namespace remove_flow {

constexpr std::string_view kTarget = "korvel::cli::remove";

// What goes to standard error here quotes runner names and cloud replies.
void err_text(const std::string& text) {
  // Buffered standard output goes first, so the two streams keep their order when they share a
  // terminal.
  std::fflush(stdout);
  // Escaping happens here, so callers pass names and replies as they received them.
  std::fputs(terminal_safe(text).c_str(), stderr);
}

// Gives text for each outcome instead of an error, because refuse() puts the result in the middle
// of its message.
std::string runner_listing(const config::Paths& paths) {
  if (!config_file_exists(paths)) return "(no local configuration found — nothing to remove)\n";
  auto config = config::load_config(paths);
  if (!config.ok()) return "(no local configuration found — nothing to remove)\n";
  if (config->runner.empty()) return "Runners that would be removed:\n  (no runners configured)\n";
  std::string out = "Runners that would be removed:\n";
  for (const auto& r : config->runner)
    out += fmt::format("  - {} ({})\n", r.name, r.runner_id.to_string());
  return out;
}

// Returns an error on each call, so TRY in the handler leaves before its return 0. The long
// explanation is printed here; the short error is left for the caller to print.
Status refuse(const config::Paths& paths) {
  err_text(
      "korvel remove: refusing to run without --all.\n\nThis command wipes EVERY runner on this "
      "host AND the dev-machine\ntoken. It is not reversible without re-authenticating from "
      "scratch.\n\n" +
      runner_listing(paths) +
      "\nTo drop a single runner instead:  korvel runner remove <NAME>\nTo proceed with the full "
      "teardown: korvel remove --all\n");
  return Err(Error("--all is required"));
}

// The per-runner refresh tokens go with the configuration that names them:
// left behind, they would still let anyone with the file act as the runner.
Status remove_runner_tokens(const config::Paths& paths, const config::Config& config) {
  // Stops at the first file that cannot be removed. The configuration is still in place then, so a
  // second run finds the same runners again.
  for (const auto& r : config.runner) {
    std::filesystem::path file =
        config::runner_credentials_path(config::runner_data_dir(paths, r.runner_id));
    std::error_code ec;
    // A file that is already gone makes remove() return false without setting ec, so it does not
    // count as a failure and a repeated run gets past it.
    if (std::filesystem::remove(file, ec); ec)
      return Err(Error::format("removing {}: {}", util::path_to_utf8(file), ec.message()));
  }
  return {};
}

// The configuration files and each runner's credentials can be removed.
Status check_local_removal(const config::Paths& paths, const config::Config& config) {
  TRY(config::check_config_writable(paths));
  for (const auto& r : config.runner) {
    const std::filesystem::path dir = config::runner_data_dir(paths, r.runner_id);
    std::error_code ec;
    // A runner without a data folder has no token file to delete and is no reason to refuse.
    if (std::filesystem::is_directory(dir, ec)) {
      // On POSIX systems deleting a file takes write permission on its folder, not on the file
      // itself.
      TRY(check_folder_writable(dir));
    }
  }
  return {};
}

// Takes the paths by value so that the coroutine frame owns them across suspensions. An OK result
// means the local removal finished; failed cloud calls show up only in the printed text.
awaitable<Status> teardown(config::Paths paths, bool local_only) {
  std::optional<config::Config> config;
  auto loaded = config::load_config(paths);
  if (loaded.ok()) {
    config = std::move(loaded).value();
  } else {
    // Not fatal: config stays empty, which skips the cloud and token-file steps, while the service
    // and the local files are still dealt with.
    err_text(
        fmt::format("no local configuration found to deregister: {}\n", loaded.error().message()));
  }
  const bool cloud_changes = !local_only && config && config->cli && config->cli->token;
  // The cloud runners and the machine token go for good: what must be
  // removed here after them must be known to go too.
  if (cloud_changes) {
    // Comes before the service step as well, so a refusal leaves the daemon running and the cloud
    // as it was.
    CO_TRY(check_local_removal(paths, *config));
  }
  // The service and its daemon go first, and the rest only once they have:
  // a daemon left running would go on serving the runners whose cloud rows
  // and configuration are removed below.
  Status service_removed = co_await stop_and_uninstall(paths, "korvel remove --all");
  if (!service_removed.ok())
    co_return Err(std::move(service_removed)
                      .error()
                      .context("korvel remove --all stopped at the service step; the cloud "
                               "runners, the dev-machine token and the local configuration were "
                               "not removed"));

  // These two flags choose the closing summary and do not change the returned status.
  bool cleanup_failed = false;
  bool token_missing = false;
  if (!local_only && config) {
    const std::optional<std::string> token = config->cli ? config->cli->token : std::nullopt;
    if (!token) {
      token_missing = true;
      err_text("No CLI token configured; only local state will be removed.\n");
    } else {
      // A failed delete does not end the loop: if the first of two runners fails, the second is
      // still sent and the token is still revoked.
      for (const auto& r : config->runner) {
        util::log::Fields fields{{"runner", r.name}};
        // The last argument reaches the cloud as purge_local=false.
        Status deleted = co_await cloud::delete_runner_in_cloud(config->daemon.cloud_url, *token,
                                                                r.runner_id, false);
        if (deleted.ok()) {
          util::log::debug(kTarget, "cloud runner delete ok", fields);
          continue;
        }
        cleanup_failed = true;
        // The line on standard error is the report; the log, which goes to
        // standard error too, says it again only when asked for detail.
        err_text(
            fmt::format("cloud delete failed for runner {}: {}\n", r.name, deleted.error().full()));
        util::log::debug(
            kTarget, fmt::format("cloud runner delete failed: {}", deleted.error().full()), fields);
      }
      // Must follow the loop, since the deletes above authenticate with this same token.
      Status revoked = co_await revoke_cli_token(config->daemon.cloud_url, *token);
      if (!revoked.ok()) {
        cleanup_failed = true;
        std::string text = fmt::format("cloud token revoke failed: {}", revoked.error().full());
        err_text(text + "\n");
        util::log::debug(kTarget, text);
      }
    }
  }
  // The token files are located through the runner ids in the configuration, so they go before the
  // file that lists them.
  if (config) {
    CO_TRY(remove_runner_tokens(paths, *config));
  }
  if (Status st = config::remove_local_config(paths); !st.ok()) co_return st;

  std::string summary = "local runner state removed.\n";
  // The order matters: with --local-only the token was never looked at, so that case is settled
  // first. When no configuration was loaded, no branch applies and the first sentence stands
  // alone.
  if (local_only) {
    summary += "Cloud cleanup was skipped because --local-only was passed.\n";
  } else if (token_missing) {
    summary +=
        "Cloud cleanup was skipped because no CLI token was configured.\nCheck the cloud UI for "
        "remaining runner/dev-machine records.\n";
  } else if (cleanup_failed) {
    summary +=
        "Some cloud cleanup failed; check the cloud UI for remaining runner/dev-machine records.\n";
  } else if (config) {
    summary += "Cloud runners deleted and dev-machine token revoked.\n";
  }
  write_out(summary);
  co_return Status();
}

}  // namespace remove_flow

awaitable<Status> revoke_cli_token(std::string cloud_url, std::string token) {
  while (!cloud_url.empty() && cloud_url.back() == '/') cloud_url.pop_back();
  // Trailing slashes have been stripped, so a URL ending in "//" and one ending in none give the
  // same address.
  const std::string url = cloud_url + "/api/v1/auth/revoke/";
  const std::string context = "POST " + url;
  http::Request request("POST", url);
  // On failure this returns before a client exists, so nothing is sent. The token is not needed
  // afterwards and is moved.
  CO_TRY(attach_credential(request, "X-Api-Key", std::move(token)));
  auto ex = co_await boost::asio::this_coro::executor;
  http::ClientOptions options;
  options.timeout = std::chrono::seconds(15);
  auto client = http::Client::create(ex, options);
  if (!client.ok()) co_return Err(std::move(client).error().context(context));
  request.header("Content-Type", "application/json");
  request.with_body("{}");
  request.with_fresh_connection();
  auto reply = co_await client->send(std::move(request));
  if (!reply) co_return Err(reply.error().context(context));
  std::uint16_t status = reply->status();
  // 401 means the cloud no longer accepts the token, which is the state wanted, so revoking twice
  // succeeds.
  if ((status >= 200 && status <= 299) || status == 401) co_return Status();
  co_return Err(Error::format("revoke-token failed: HTTP {}: {}", http::status_line_text(status),
                              cloud::body_excerpt(cloud::read_response_text(*reply))));
}

void install_remove_handler(HandlerTable& table) {
  table.set<remove::Args>([](remove::Args args, FlowContext& ctx) -> FlowResult {
    if (!args.all) {
      TRY(remove_flow::refuse(ctx.paths));
      return 0;
    }
    // block_on() runs the coroutine to its end, since handlers are synchronous. Status 0 is also
    // returned after a partly failed cloud cleanup.
    TRY(ctx.runtime.block_on(remove_flow::teardown(ctx.paths, args.local_only)));
    return 0;
  });
}

}  // namespace korvel::cli
