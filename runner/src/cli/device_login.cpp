#include "cli/device_login.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <limits>

#include "cli/browser.h"
#include "cli/cli_settings.h"
#include "cli/cloud_url_check.h"
#include "cli/credential_request.h"
#include "cli/handler_support.h"
#include "cli/hostname.h"
#include "cli/terminal_text.h"
#include "cloud/cloud_client.h"
#include "config/mutate.h"
#include "platform/http/client.h"
#include "platform/http/reason_phrase.h"
#include "platform/http/url.h"
#include "util/async/clock.h"
#include "util/async/co_try.h"
#include "util/json/decoder.h"
#include "util/json/writer.h"
#include "util/text.h"

namespace korvel::cli {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// The longest wait the flow arms, so that a huge lifetime or interval from the
// server cannot overflow a deadline.
constexpr std::uint64_t kMaxWaitSecs = 10ull * 365 * 24 * 3600;

struct TokenSuccess {
  std::string access_token;
  std::optional<std::string> user_email;
};

struct TokenError {
  std::string error;
};

struct WorkspaceList {
  std::vector<cloud::WorkspaceRow> workspaces;
};

struct MachineToken {
  std::string machine_token;
  std::string workspace_slug;
};

}  // namespace

Status decode_json(json::Decoder& d, DeviceCodeStart& v) {
  return d.record("struct StartResponse", [&](json::Fields& f) {
    f.required("device_code", v.device_code);
    f.required("user_code", v.user_code);
    f.required("verification_uri", v.verification_uri);
    f.required("expires_in", v.expires_in);
    f.required("interval", v.interval);
  });
}

namespace {

Status decode_json(json::Decoder& d, TokenSuccess& v) {
  return d.record("struct TokenSuccess", [&](json::Fields& f) {
    f.required("access_token", v.access_token);
    f.optional("user_email", v.user_email);
  });
}

Status decode_json(json::Decoder& d, TokenError& v) {
  return d.record("struct TokenError", [&](json::Fields& f) { f.required("error", v.error); });
}

Status decode_json(json::Decoder& d, WorkspaceList& v) {
  return d.record("struct WorkspaceListResponse",
                  [&](json::Fields& f) { f.required("workspaces", v.workspaces); });
}

Status decode_json(json::Decoder& d, MachineToken& v) {
  return d.record("struct MachineTokenResponse", [&](json::Fields& f) {
    f.required("machine_token", v.machine_token);
    f.required("workspace_slug", v.workspace_slug);
  });
}

Error transport_error(std::string_view method, const std::string& url, const http::Failure& f) {
  return f.to_error().context(fmt::format("{} {}", method, url));
}

std::string json_post_body(
    std::initializer_list<std::pair<std::string_view, std::string>> members) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  for (const auto& [name, value] : members) {
    w.key(name);
    w.string(value);
  }
  w.end_object();
  return body;
}

// Each POST of the flow changes the cloud's state (a device code started, a
// code redeemed, a machine token minted): curl must not repeat one by itself on
// a pooled connection that turned out dead, or a second token is minted that
// nobody holds.
http::Request json_post(std::string url, std::string body) {
  http::Request r("POST", std::move(url));
  r.header("Content-Type", "application/json");
  r.with_body(std::move(body));
  r.with_fresh_connection();
  return r;
}

// A success reply that does not decode may still hold a token, and the reader's
// message can quote a value: only a missing or repeated member is named.
Error withheld_reply_error(const Error& decode_error) {
  const std::string& m = decode_error.message();
  if (m.starts_with("missing field") || m.starts_with("duplicate field")) return Error(m);
  return Error("the reply does not have the expected form");
}

// The workspace the host is bound to: --workspace when given, the only one,
// the current binding when still valid, else the user's pick.
Result<std::string> choose_workspace(const std::optional<std::string>& requested_arg,
                                     const std::vector<cloud::WorkspaceRow>& rows,
                                     const std::optional<std::string>& current,
                                     const Console& console) {
  std::optional<std::string> requested;
  if (requested_arg) {
    std::string_view t = util::trim(*requested_arg);
    if (!t.empty()) requested = std::string(t);
  }
  auto listed = [&](const std::string& slug) {
    for (const auto& r : rows) {
      if (r.slug == slug) return true;
    }
    return false;
  };
  if (requested) {
    if (listed(*requested)) return *requested;
    return Err(Error::format(
        "workspace {} is not available for this account — check --workspace or ask an admin to "
        "invite you",
        *requested));
  }
  if (rows.size() == 1) return rows[0].slug;
  if (current && listed(*current)) return *current;
  if (current)
    write_out("\n(Previous workspace binding is no longer valid — pick a new one.)\n", console.out);
  TRY_ASSIGN(cloud::WorkspaceRow row, pick_workspace(rows, console));
  return row.slug;
}

}  // namespace

std::uint64_t slowed_down_interval(std::uint64_t interval) {
  return interval > std::numeric_limits<std::uint64_t>::max() - 5 ? interval : interval + 5;
}

awaitable<Result<LoggedIn>> device_code_login(auth::login::Args args, config::Paths paths,
                                              std::optional<config::Config> config,
                                              Console console) {
  auto ex = co_await boost::asio::this_coro::executor;
  CO_TRY_ASSIGN(std::string cloud_url, resolve_login_cloud_url(args.url, config, console));
  CO_TRY(validate_cloud_url(cloud_url));
  CO_TRY(check_cloud_binding_allowed(config, cloud_url)
             .context("writing dev-machine token to config.toml"));
  // The token this flow mints is worthless if it cannot be stored.
  CO_TRY(config::check_config_writable(paths));

  http::ClientOptions options;
  options.timeout = 30s;
  auto made = http::Client::create(ex, options);
  if (!made.ok()) co_return Err(std::move(made).error().context("building HTTP client"));
  http::Client client = std::move(made).value();

  // Start.
  const std::string start_url = cloud_url + "/api/v1/auth/device/start/";
  auto started = co_await client.send(json_post(start_url, "{}"));
  if (!started) co_return Err(transport_error("POST", start_url, started.failure()));
  std::string start_text = cloud::read_response_text(*started);
  if (!started->head.is_success())
    co_return Err(Error::format("device-code start failed: HTTP {}: {}",
                                http::status_line_text(started->status()),
                                cloud::body_excerpt(start_text)));
  auto start = json::decode<DeviceCodeStart>(start_text);
  if (!start.ok())
    co_return Err(std::move(start).error().context("parsing device-code start response"));

  print_device_code_instructions(*start, console.out);
  // The page is always printed; it is opened only when it is safe to follow.
  if (!args.no_browser && http::require_secure_or_loopback(start->verification_uri).ok()) {
    (void)open_browser(start->verification_uri + "?code=" + start->user_code, ex);
  }

  // Poll.
  const std::string token_url = cloud_url + "/api/v1/auth/device/token/";
  std::uint64_t interval = std::max<std::uint64_t>(start->interval, 1);
  auto deadline =
      async::now() + std::chrono::seconds(std::min(start->expires_in, kMaxWaitSecs) + 5);
  const std::string poll_body = json_post_body({{"device_code", start->device_code}});
  TokenSuccess token;
  while (true) {
    if (async::now() >= deadline) {
      write_out("\n", console.out);
      co_return Err(Error("device code expired before approval — run `korvel auth login` again"));
    }
    co_await async::sleep_for(std::chrono::seconds(std::min(interval, kMaxWaitSecs)));
    write_out(".", console.out);
    auto polled = co_await client.send(json_post(token_url, poll_body));
    if (!polled) co_return Err(transport_error("POST", token_url, polled.failure()));
    std::string text = cloud::read_response_text(*polled);
    if (polled->head.is_success()) {
      auto ok = json::decode<TokenSuccess>(text);
      if (!ok.ok())
        co_return Err(withheld_reply_error(ok.error())
                          .context("parsing device-code token response: <reply withheld: it may "
                                   "hold a token>"));
      token = std::move(ok).value();
      break;
    }
    auto refused = json::decode<TokenError>(text);
    std::string code = refused.ok() ? refused->error : fmt::format("http_{}", polled->status());
    if (code == "authorization_pending") continue;
    if (code == "slow_down") {
      interval = slowed_down_interval(interval);
      continue;
    }
    write_out("\n", console.out);
    if (code == "expired_token")
      co_return Err(Error("device code expired — run `korvel auth login` again"));
    if (code == "access_denied") co_return Err(Error("login was denied in the browser"));
    co_return Err(Error::format("device-code poll returned {} (HTTP {}): {}", code,
                                http::status_line_text(polled->status()),
                                cloud::body_excerpt(text)));
  }
  write_out(token.user_email
                ? fmt::format("\n✓ Logged in as {}.\n", terminal_safe(*token.user_email))
                : std::string("\n✓ Logged in.\n"),
            console.out);

  // Workspaces.
  http::ClientOptions list_options;
  list_options.timeout = 15s;
  auto list_made = http::Client::create(ex, list_options);
  if (!list_made.ok())
    co_return Err(std::move(list_made).error().context("building HTTP client for workspace list"));
  const std::string list_url = cloud_url + "/api/v1/auth/workspaces/";
  http::Request list_request = http::Request::get(list_url);
  CO_TRY(attach_credential(list_request, "X-Api-Key", token.access_token));
  auto listed = co_await list_made->send(std::move(list_request));
  if (!listed) co_return Err(transport_error("GET", list_url, listed.failure()));
  std::string list_text = cloud::read_response_text(*listed);
  if (!listed->head.is_success())
    co_return Err(Error::format("workspace list failed: HTTP {}: {}",
                                http::status_line_text(listed->status()),
                                cloud::body_excerpt(list_text)));
  auto rows = json::decode<WorkspaceList>(list_text);
  if (!rows.ok()) co_return Err(std::move(rows).error().context("parsing workspace list"));
  if (rows->workspaces.empty())
    co_return Err(Error(
        "your account isn't a member of any workspace — ask an admin to invite you, then re-run "
        "`korvel auth login`"));
  CO_TRY_ASSIGN(std::string chosen, choose_workspace(args.workspace, rows->workspaces,
                                                     workspace_binding(config), console));

  // The dev-machine token, for the identity this host has or is about to get.
  // Should another writer set one meanwhile, the locked write below refuses.
  util::Uuid dev_machine_id = cli::dev_machine_id(config).value_or(util::Uuid::new_v4());
  const std::string exchange_url = cloud_url + "/api/v1/auth/machine-token/";
  http::Request exchange =
      json_post(exchange_url, json_post_body({{"workspace_slug", chosen},
                                              {"dev_machine_id", dev_machine_id.to_string()},
                                              {"host_label", hostname()}}));
  CO_TRY(attach_credential(exchange, "X-Api-Key", token.access_token));
  auto exchanged = co_await client.send(std::move(exchange));
  if (!exchanged) co_return Err(transport_error("POST", exchange_url, exchanged.failure()));
  std::string exchange_text = cloud::read_response_text(*exchanged);
  if (!exchanged->head.is_success())
    co_return Err(Error::format("machine-token exchange failed: HTTP {}: {}",
                                http::status_line_text(exchanged->status()),
                                cloud::body_excerpt(exchange_text)));
  auto machine = json::decode<MachineToken>(exchange_text);
  if (!machine.ok())
    co_return Err(
        withheld_reply_error(machine.error()).context("parsing machine-token exchange response"));

  auto saved = store_cli_login(paths, cloud_url, machine->machine_token, machine->workspace_slug,
                               dev_machine_id);
  if (!saved.ok())
    co_return Err(std::move(saved).error().context("writing dev-machine token to config.toml"));
  write_out(fmt::format("  Workspace: {}\n", terminal_safe(machine->workspace_slug)), console.out);
  co_return LoggedIn{cloud_url, std::move(saved).value()};
}

}  // namespace korvel::cli
