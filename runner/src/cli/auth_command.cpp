/*
 * Runs login, status and logout. run_auth_command sends the parsed arguments to one of three
 * flows, each of which loads the configuration first. Status and logout then take the CLI token
 * from it and call the cloud through token_request, while login hands over to the device-code
 * coroutine. Failures travel back as errors, and text that comes from the cloud or from runner
 * names is escaped before it is printed. Two predicates at the end tell other code what kind of
 * token the host holds.
 */
#include "cli/auth_command.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "cli/cli_settings.h"
#include "cli/credential_request.h"
#include "cli/device_login.h"
#include "cli/terminal_text.h"
#include "cloud/cloud_client.h"
#include "config/config_file.h"
#include "config/mutate.h"
#include "platform/http/client.h"
#include "platform/http/reason_phrase.h"
#include "util/async/runtime.h"
#include "util/log.h"
#include "util/text.h"

namespace korvel::cli {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAuthLogTarget = "korvel::cli::auth";

// Writes by length, because a string_view need not end in a null byte.
void say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

std::string runner_project(const config::RunnerConfig& r) { return r.project_slug.value_or("?"); }

struct CurrentUser {
  std::optional<std::string> email, first_name, last_name;
};

// The members of users/me/ that the account line shows; others are ignored,
// and a member that is not text counts as absent.
CurrentUser read_current_user(const nlohmann::json& j) {
  CurrentUser u;
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  u.email = text("email");
  u.first_name = text("first_name");
  u.last_name = text("last_name");
  return u;
}

// An empty URL counts as unset. The caller passes the error text because the advice differs:
// status suggests a new login, logout suggests --local-only.
Result<std::string> configured_cloud_url(const config::Config& config, std::string_view missing) {
  if (config.daemon.cloud_url.empty()) return Err(Error(std::string(missing)));
  return config.daemon.cloud_url;
}

// Prints how many runners the configuration still lists.
void print_runners(const config::Config& config) {
  const auto& runners = config.runner;
  if (runners.empty()) {
    say("  - No runners registered on this host.");
    say("    Run `korvel runner add` to register one.");
    return;
  }
  say(fmt::format("  ✓ Runners on this host: {}", runners.size()));
  for (const auto& r : runners)
    say(fmt::format("      - {} (project {})", terminal_safe(r.name),
                    terminal_safe(runner_project(r))));
}

// GET or POST to the cloud with the CLI token, on a 15 s client.
Result<http::Response> token_request(async::Runtime& rt, http::Request request,
                                     const std::string& token) {
  // If the token cannot be attached, the error returns here and no request is sent.
  TRY(attach_credential(request, "X-Api-Key", token));
  // Built before the request is moved away; it names the call in a transport error, for example
  // "GET <cloud>/api/v1/users/me/".
  std::string target = fmt::format("{} {}", request.method, request.url);
  // The lambda captures nothing and takes both values as parameters, which live in the coroutine's
  // frame across its suspensions.
  return rt.block_on(
      [](http::Request req, std::string target) -> boost::asio::awaitable<Result<http::Response>> {
        auto ex = co_await boost::asio::this_coro::executor;
        http::ClientOptions options;
        options.timeout = 15s;
        auto client = http::Client::create(ex, options);
        if (!client.ok()) co_return Err(std::move(client).error().context("building HTTP client"));
        auto sent = co_await client->send(std::move(req));
        // Only a failed exchange is an error here. A reply such as 401 or 500 is returned as a
        // value, and each caller must check its status.
        if (!sent) co_return Err(sent.failure().to_error().context(target));
        co_return std::move(sent).value();
      }(std::move(request), std::move(target)));
}

// Nothing is printed until the cloud's reply has been checked and parsed, so a failing status
// leaves stdout empty.
FlowResult auth_status(FlowContext& ctx) {
  TRY_ASSIGN(std::optional<config::Config> config, load_config_if_present(ctx.paths));
  // With no config file there is no token either, so the return below also guards each later use
  // of *config.
  const std::optional<std::string> token = cli_token(config);
  if (!token)
    return Err(Error("not logged in — run `korvel auth login` to authenticate this host"));
  TRY_ASSIGN(
      std::string cloud_url,
      configured_cloud_url(
          *config, "config.toml is missing [daemon].cloud_url — re-run `korvel auth login`"));
  http::Request request = http::Request::get(cloud_url + "/api/v1/users/me/");
  request.header("Accept", "application/json");
  TRY_ASSIGN(http::Response reply, token_request(ctx.runtime, std::move(request), *token));
  // Handled ahead of the general check so that a rejected token leads to advice to log in again
  // and not to an excerpt of the body.
  if (reply.status() == 401 || reply.status() == 403)
    return Err(Error::format(
        "logged in to {} but the cloud rejected the token (HTTP {}) — run `korvel auth login` to "
        "re-authenticate",
        cloud_url, reply.status()));
  // Read before the success check, because the error quotes it as well.
  std::string body = cloud::read_response_text(reply);
  if (!reply.head.is_success())
    return Err(Error::format("/api/v1/users/me/ returned HTTP {}: {}", reply.status(),
                             cloud::body_excerpt(body)));
  // The last argument turns exceptions off: malformed text gives a discarded value, which the next
  // check catches together with valid JSON that is not an object.
  nlohmann::json me = nlohmann::json::parse(body, nullptr, false);
  if (me.is_discarded() || !me.is_object())
    return Err(Error("the reply is not a JSON object").context("parsing /users/me/"));
  CurrentUser user = read_current_user(me);
  // The account's names are the cloud's text on a person's terminal.
  if (user.email) user.email = terminal_safe(*user.email);
  if (user.first_name) user.first_name = terminal_safe(*user.first_name);
  if (user.last_name) user.last_name = terminal_safe(*user.last_name);

  say(fmt::format("Logged in to {}", cloud_url));
  if (!user.email) {
    say("  ✓ Account: <unknown>");
  } else {
    // The trim covers missing parts: "Dana" without a last name gives "Dana " and then "Dana".
    // With neither name the lone space becomes empty and the parentheses are left out.
    std::string name =
        std::string(util::trim(user.first_name.value_or("") + " " + user.last_name.value_or("")));
    say(name.empty() ? fmt::format("  ✓ Account: {}", *user.email)
                     : fmt::format("  ✓ Account: {} ({})", *user.email, name));
  }
  // The runners come from the local file, not from the cloud's reply.
  print_runners(*config);
  return 0;
}

// Revokes the token in the cloud first and clears it locally second. A request that gets no answer
// ends the flow with the token still saved, so logout can be run again; being logged out already
// is a success.
FlowResult auth_logout(const auth::logout::Args& args, FlowContext& ctx) {
  TRY_ASSIGN(std::optional<config::Config> config, load_config_if_present(ctx.paths));
  const std::optional<std::string> token = cli_token(config);
  if (!token) {
    say("Not logged in — nothing to revoke.");
    return 0;
  }
  if (!args.local_only) {
    TRY_ASSIGN(std::string cloud_url,
               configured_cloud_url(*config,
                                    "config.toml is missing [daemon].cloud_url — pass --local-only "
                                    "to clear the local token without contacting the cloud"));
    // Revoking a token this host then fails to forget would leave it holding
    // a dead one: the write must be known to work first.
    TRY(config::check_config_writable(ctx.paths));
    http::Request request("POST", cloud_url + "/api/v1/auth/revoke/");
    request.header("Content-Type", "application/json").with_body("{}");
    TRY_ASSIGN(http::Response reply, token_request(ctx.runtime, std::move(request), *token));
    // An error status only logs a warning. The flow goes on to clear the token, so a failing
    // endpoint cannot keep the host logged in.
    if (!reply.head.is_success())
      util::log::warn(kAuthLogTarget,
                      fmt::format("revoke endpoint returned HTTP {}: {}", reply.status(),
                                  cloud::body_excerpt(cloud::read_response_text(reply))));
  }
  // Returns the configuration as it was written, which the runner count below uses in place of the
  // copy loaded at the start.
  auto cleared = clear_cli_token(ctx.paths);
  if (!cleared.ok())
    return Err(std::move(cleared).error().context("clearing [cli].token from config.toml"));
  say("Logged out.");
  // The runners as the locked write saved the file.
  const std::optional<config::Config>& after = *cleared;
  // The configuration can be absent here, so it is tested before its runners are read.
  if (after && !after->runner.empty()) {
    say("");
    say(fmt::format("{} runner(s) are still configured on this host.", after->runner.size()));
    say("Run `korvel auth login` before reconnecting them, or `korvel runner remove <name>` to "
        "remove one.");
  }
  return 0;
}

// Both args and config are moved into the coroutine and must not be used after this call. The URL
// printed is the one the login settled on, since --url may be missing or end in slashes.
FlowResult auth_login(auth::login::Args args, FlowContext& ctx) {
  TRY_ASSIGN(std::optional<config::Config> config, load_config_if_present(ctx.paths));
  TRY_ASSIGN(LoggedIn done, ctx.runtime.block_on(device_code_login(
                                std::move(args), ctx.paths, std::move(config), process_console())));
  say("");
  say(fmt::format("Start using Korvel at {}", done.cloud_url));
  return 0;
}

}  // namespace

// args is held by value, so the visitor gets a mutable reference and can move the login arguments
// out. The last branch takes whatever is left: a fourth subcommand would land there and fail to
// compile, because auth_logout accepts only its own Args.
FlowResult run_auth_command(AuthArgs args, FlowContext& ctx) {
  return std::visit(
      [&](auto& sub) -> FlowResult {
        using Sub = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<Sub, auth::login::Args>)
          return auth_login(std::move(sub), ctx);
        else if constexpr (std::is_same_v<Sub, auth::status::Args>)
          return auth_status(ctx);
        else
          return auth_logout(sub, ctx);
      },
      args.command);
}

// The order matters: config.cli and its token are tested before the token is dereferenced.
bool has_dev_machine_identity(const config::Config& config) {
  return config.daemon.dev_machine_id && config.cli && config.cli->token &&
         is_machine_token(*config.cli->token);
}

// Offline gives false whatever the token is. Online, a missing [cli] section, a missing token and
// a token of another kind all give true.
bool needs_runner_credentials(bool offline, const config::Config& config) {
  if (offline) return false;
  return !(config.cli && config.cli->token && is_machine_token(*config.cli->token));
}

void install_auth_handlers(HandlerTable& table) { table.set<AuthArgs>(run_auth_command); }

}  // namespace korvel::cli
