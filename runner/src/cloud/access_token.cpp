#include "cloud/access_token.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "cloud/http_client.h"
#include "cloud/replies.h"
#include "util/async/runtime.h"
#include "util/async/timeout.h"
#include "util/log.h"
#include "util/path_text.h"

namespace korvel::cloud {

namespace log = util::log;

namespace {

// How long a machine token used as access token counts as valid: 3,650 days.
constexpr std::chrono::seconds kMachineTokenLifetime{315'360'000};

// How far the local wall clock may stray from the cloud's before it is worth
// a warning: more than a reply's travel and an HTTP date's whole seconds.
constexpr std::chrono::seconds kClockSkewWorthSaying{60};
// The life assumed for a token whose expiry lies in the past by the local
// clock when the reply gave no date of its own to judge it by.
constexpr std::chrono::seconds kUnjudgedTokenLife{60};
// Retries of a credentials save that failed: from this, doubling, to the cap.
constexpr std::chrono::seconds kSaveRetryFirst{5};
constexpr std::chrono::seconds kSaveRetryCap{60};

// The token the reply carried, its life judged by the cloud's own clock: the
// reply's Date when it has one (the local clock when not).
AccessToken received_token(RunnerTransport& t, std::string token, util::Timestamp expires_at,
                           const http::Response& reply) {
  const async::TimePoint arrived = async::now();
  const util::Timestamp local = t.wall->now();
  std::optional<util::Timestamp> cloud_now;
  if (const std::string* date = reply.head.find("date")) {
    if (auto parsed = util::parse_rfc2822(*date)) cloud_now = *parsed;
  }
  auto life =
      std::chrono::duration_cast<std::chrono::seconds>(expires_at - cloud_now.value_or(local));
  if (life.count() <= 0 && !cloud_now) life = kUnjudgedTokenLife;
  if (life.count() < 0) life = std::chrono::seconds(0);
  if (cloud_now) {
    const auto skew = std::chrono::duration_cast<std::chrono::seconds>(local - *cloud_now);
    if ((skew > kClockSkewWorthSaying || skew < -kClockSkewWorthSaying) &&
        !t.clock_skew_warned.exchange(true)) {
      log::warn(kHttpLogTarget,
                fmt::format("the local clock differs from the cloud's by {} s; token lifetimes "
                            "are measured from the cloud's replies",
                            skew.count()),
                {{"runner", t.runner_id.to_string()}});
    }
  }
  return AccessToken{std::move(token), expires_at, arrived + life, life};
}

boost::asio::awaitable<void> retry_credentials_save(std::weak_ptr<RunnerTransport> weak);

// Writes the pair in use to the credentials file unless the file already
// holds it. A failure is said once at WARN (with the file) and retried on a
// timer until a save lands; every later refresh saves again as well.
boost::asio::awaitable<bool> save_credentials(std::shared_ptr<RunnerTransport> t) {
  auto save = co_await t->save.lock();
  RunnerTokenState pair;
  {
    auto g = co_await t->credentials.state->lock();
    pair = *g;
  }
  if (!save->pending && save->saved_generation >= pair.refresh_token_generation) co_return true;
  Status written = Err(Error("no credentials writer"));
  if (t->write_credentials) {
    auto write =
        t->write_credentials(pair.refresh_token, t->credentials, pair.refresh_token_generation);
    written = co_await std::move(write);
  }
  const std::string path = util::path_to_utf8(t->credentials.credentials_path);
  if (written.ok()) {
    save->saved_generation = pair.refresh_token_generation;
    if (save->pending && save->warned) {
      log::info(kHttpLogTarget, "the runner's credentials file holds the token in use again",
                {{"runner", t->runner_id.to_string()}, {"path", path}});
    }
    save->pending = false;
    save->warned = false;
    co_return true;
  }
  save->pending = true;
  if (!save->warned) {
    save->warned = true;
    log::warn(kHttpLogTarget,
              fmt::format("could not save the runner's rotated token to {}; it stays in use from "
                          "memory and the save is retried: {}",
                          path, written.error().full()),
              {{"runner", t->runner_id.to_string()}, {"path", path}});
  }
  if (!save->retrying) {
    save->retrying = true;
    auto ex = co_await boost::asio::this_coro::executor;
    async::spawn(ex, retry_credentials_save(t));
  }
  co_return false;
}

// Ends once a save lands, or with the transport.
boost::asio::awaitable<void> retry_credentials_save(std::weak_ptr<RunnerTransport> weak) {
  std::chrono::seconds wait = kSaveRetryFirst;
  for (;;) {
    co_await async::sleep_for(wait);
    wait = std::min(wait * 2, kSaveRetryCap);
    std::shared_ptr<RunnerTransport> t = weak.lock();
    if (!t) co_return;
    {
      auto save = co_await t->save.lock();
      if (!save->pending) {
        save->retrying = false;
        co_return;
      }
      // The save below starts no second retry task while this one runs.
    }
    if (co_await save_credentials(t)) {
      auto save = co_await t->save.lock();
      save->retrying = false;
      co_return;
    }
  }
}

// The refresh itself. Writes no log lines of its own but the save's; the
// callers report failures.
boost::asio::awaitable<TransportResult<void>> refresh_access_token(
    std::shared_ptr<RunnerTransport> t) {
  RunnerTokenState creds;
  {
    auto g = co_await t->credentials.state->lock();
    creds = *g;
  }

  if (creds.refresh_token.starts_with(kMachineTokenPrefix)) {
    AccessToken access{creds.refresh_token, t->wall->now() + kMachineTokenLifetime,
                       async::now() + kMachineTokenLifetime, kMachineTokenLifetime};
    auto g = co_await t->state.lock();
    g->access = std::move(access);
    co_return TransportResult<void>();
  }

  http::Request req("POST", runner_base_url(*t) + "/refresh/");
  req.header("Authorization", bearer_header(creds.refresh_token));
  req.header("Content-Type", "application/json");
  req.with_body("{}");
  // Each refresh token works once: a request curl re-sent by itself on a dead
  // pooled connection would come back as refresh_token_replayed.
  req.with_fresh_connection();
  auto sent = co_await send_credentialed(t->cloud, std::move(req), "refresh");
  if (!sent) co_return std::move(sent).error();
  const http::Response& reply = *sent;
  if (!reply.head.is_success()) co_return error_from_response(reply);

  auto decoded = decode_json_reply<RefreshResponse>(reply.body);
  if (!decoded)
    co_return TransportError::protocol(fmt::format("refresh body: {}", decoded.error().full()));
  RefreshResponse fresh = std::move(decoded).value();

  auto expires_at = parse_expires_at(fresh.access_token_expires_at);
  if (!expires_at) co_return std::move(expires_at).error();

  // The cloud retired the old refresh token when it answered: the new pair is
  // the only one that still works, so it is used whether or not it reaches
  // the disk now. A save that fails is retried until it lands; throwing the
  // pair away would leave the runner nothing to present but a spent token.
  {
    auto g = co_await t->credentials.state->lock();
    g->refresh_token = fresh.refresh_token;
    g->refresh_token_generation = fresh.refresh_token_generation;
  }
  {
    AccessToken access = received_token(*t, std::move(fresh.access_token), *expires_at, reply);
    auto g = co_await t->state.lock();
    g->access = std::move(access);
  }
  co_await save_credentials(t);
  co_return TransportResult<void>();
}

// Publishes "abandoned" when the refresh task unwinds without an outcome (it
// was stopped, e.g. at shutdown), so no waiter hangs.
struct PublishGuard {
  std::shared_ptr<RefreshFlight> flight;
  bool published = false;
  ~PublishGuard() {
    if (published) return;
    flight->abandoned = true;
    flight->done.set();
  }
};

boost::asio::awaitable<void> refresh_task(std::shared_ptr<RunnerTransport> t,
                                          std::shared_ptr<RefreshFlight> flight) {
  PublishGuard guard{flight};
  // Once sent, a refresh must be seen through: the cloud retires the old token
  // when it answers, so a refresh stopped before the rotated token is on disk
  // (a daemon asked to stop, say) leaves nothing that works. Its request and
  // the write have bounds of their own; a shutdown that cannot wait for them
  // still drops the task after its grace.
  co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
  auto outcome = co_await refresh_access_token(t);
  flight->ok = outcome.ok();
  if (!outcome) flight->error_text = outcome.error().to_string();
  {
    // Retire the flight before waking its waiters: whoever asks after this
    // point found the token wanting again and must get a refresh of its own,
    // not the outcome of one that is over.
    auto g = co_await t->state.lock();
    if (g->refresh_in_flight == flight) g->refresh_in_flight.reset();
  }
  guard.published = true;
  flight->done.set();
  if (outcome.ok()) t->refreshed.notify_waiters();
}

}  // namespace

bool is_token_refusal(const TransportError& e) {
  return e.kind() == TransportError::Kind::AccessTokenExpired ||
         (e.kind() == TransportError::Kind::Server && e.status() == 401);
}

std::string token_refusal_code(const TransportError& e) {
  if (e.kind() == TransportError::Kind::AccessTokenExpired) return "access_token_expired";
  return e.text();
}

std::chrono::seconds token_margin(std::chrono::seconds lifetime) {
  return std::min(kAccessTokenMargin, lifetime / 2);
}

bool token_running_out(const AccessToken& token) {
  return async::now() + token_margin(token.lifetime) >= token.good_until;
}

bool token_expires_within(util::Timestamp expires_at, std::int64_t seconds,
                          const util::Clock& wall) {
  return wall.now() + std::chrono::seconds(seconds) >= expires_at;
}

TransportResult<util::Timestamp> parse_expires_at(std::string_view text) {
  auto parsed = util::parse_rfc3339(text);
  if (!parsed) {
    return TransportError::protocol(
        fmt::format("parse iso8601 {}: {}", text, parsed.error().message()));
  }
  return *parsed;
}

namespace {

// `rejected`: refresh only while that token is still the current one.
boost::asio::awaitable<TransportResult<void>> single_flight(std::shared_ptr<RunnerTransport> t,
                                                            const std::string* rejected) {
  std::shared_ptr<RefreshFlight> flight;
  {
    auto g = co_await t->state.lock();
    const bool in_flight = g->refresh_in_flight && !g->refresh_in_flight->abandoned;
    // Another task's refresh has already replaced the rejected token: the next
    // try carries the new one, and a second refresh would only rotate again.
    if (rejected && !in_flight && g->access && g->access->token != *rejected) {
      co_return TransportResult<void>();
    }
    // A flight whose task was stopped before it finished is not joined: a new
    // refresh replaces it, so one stopped task cannot fail every later caller.
    if (in_flight) {
      flight = g->refresh_in_flight;
    } else {
      flight = std::make_shared<RefreshFlight>();
      g->refresh_in_flight = flight;
      auto ex = co_await boost::asio::this_coro::executor;
      async::spawn(ex, refresh_task(t, flight));
    }
  }
  co_await flight->done.wait();
  if (flight->abandoned) co_return TransportError::network("refresh waiter dropped");
  if (flight->ok) co_return TransportResult<void>();
  co_return parse_auth_error_text(flight->error_text);
}

}  // namespace

boost::asio::awaitable<TransportResult<void>> refresh_access_token_single_flight(
    std::shared_ptr<RunnerTransport> t) {
  co_return co_await single_flight(std::move(t), nullptr);
}

boost::asio::awaitable<bool> settle_refresh(std::shared_ptr<RunnerTransport> t,
                                            std::chrono::milliseconds limit) {
  co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
  std::shared_ptr<RefreshFlight> flight;
  {
    auto g = co_await t->state.lock();
    flight = g->refresh_in_flight;
  }
  if (!flight || flight->abandoned) co_return true;
  co_return co_await async::with_timeout(flight->done.wait(), limit);
}

boost::asio::awaitable<TransportResult<void>> refresh_rejected_token(
    std::shared_ptr<RunnerTransport> t, std::string rejected) {
  co_return co_await single_flight(std::move(t), &rejected);
}

boost::asio::awaitable<TransportError> refused_reply_error(std::shared_ptr<RunnerTransport> t,
                                                           const http::Response& reply,
                                                           std::string token) {
  TransportError e = error_from_response(reply);
  if (!is_token_refusal(e)) co_return e;
  auto refreshed = co_await refresh_rejected_token(std::move(t), std::move(token));
  if (!refreshed) co_return std::move(refreshed).error();
  co_return e;
}

boost::asio::awaitable<TransportResult<AccessToken>> bearer_token(
    std::shared_ptr<RunnerTransport> t) {
  {
    auto g = co_await t->state.lock();
    if (g->access && !token_running_out(*g->access)) co_return *g->access;
  }
  auto refreshed = co_await refresh_access_token_single_flight(t);
  if (!refreshed) co_return std::move(refreshed).error();
  auto g = co_await t->state.lock();
  if (g->access) co_return *g->access;
  co_return TransportError::protocol("no bearer token after refresh");
}

boost::asio::awaitable<std::optional<TokenLife>> access_token_life(
    std::shared_ptr<RunnerTransport> t) {
  auto g = co_await t->state.lock();
  if (!g->access) co_return std::nullopt;
  co_return TokenLife{g->access->good_until, g->access->lifetime};
}

boost::asio::awaitable<std::optional<util::Timestamp>> access_token_expiry(
    std::shared_ptr<RunnerTransport> t) {
  auto g = co_await t->state.lock();
  if (!g->access) co_return std::nullopt;
  co_return g->access->expires_at;
}

std::string runner_base_url(const RunnerTransport& t) {
  return t.cloud.base_url + "/api/v1/runner/runners/" + uuid_segment(t.runner_id);
}

}  // namespace korvel::cloud
