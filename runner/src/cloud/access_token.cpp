#include "cloud/access_token.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "cloud/http_client.h"
#include "cloud/replies.h"
#include "util/async/runtime.h"
#include "util/async/timeout.h"

namespace korvel::cloud {

namespace {

// How long a machine token used as access token counts as valid: 3,650 days.
constexpr std::chrono::seconds kMachineTokenLifetime{315'360'000};

// The refresh itself. Writes no log lines; the callers report failures.
boost::asio::awaitable<TransportResult<void>> refresh_access_token(
    std::shared_ptr<RunnerTransport> t) {
  RunnerTokenState creds;
  {
    auto g = co_await t->credentials.state->lock();
    creds = *g;
  }

  if (creds.refresh_token.starts_with(kMachineTokenPrefix)) {
    AccessToken access{creds.refresh_token, t->wall->now() + kMachineTokenLifetime};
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
  auto sent = co_await send_credentialed(t->cloud, std::move(req));
  if (!sent) co_return std::move(sent).error();
  const http::Response& reply = *sent;
  if (!reply.head.is_success()) co_return error_from_response(reply);

  auto decoded = decode_json_reply<RefreshResponse>(reply.body);
  if (!decoded)
    co_return TransportError::protocol(fmt::format("refresh body: {}", decoded.error().full()));
  RefreshResponse fresh = std::move(decoded).value();

  auto expires_at = parse_expires_at(fresh.access_token_expires_at);
  if (!expires_at) co_return std::move(expires_at).error();

  // The rotated refresh token must be on disk before anything relies on it: the
  // cloud has already retired the old one.
  if (!t->write_credentials) co_return TransportError::network("no credentials writer");
  auto write =
      t->write_credentials(fresh.refresh_token, t->credentials, fresh.refresh_token_generation);
  Status written = co_await std::move(write);
  // The whole chain: which file, and why the write failed.
  if (!written) co_return TransportError::network(written.error().full());
  {
    auto g = co_await t->credentials.state->lock();
    g->refresh_token = fresh.refresh_token;
    g->refresh_token_generation = fresh.refresh_token_generation;
  }
  {
    auto g = co_await t->state.lock();
    g->access = AccessToken{std::move(fresh.access_token), *expires_at};
  }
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
}

}  // namespace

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
  if (e.kind() != TransportError::Kind::AccessTokenExpired) co_return e;
  auto refreshed = co_await refresh_rejected_token(std::move(t), std::move(token));
  if (!refreshed) co_return std::move(refreshed).error();
  co_return e;
}

boost::asio::awaitable<TransportResult<AccessToken>> bearer_token(
    std::shared_ptr<RunnerTransport> t) {
  {
    auto g = co_await t->state.lock();
    if (g->access &&
        !token_expires_within(g->access->expires_at, kAccessTokenMargin.count(), *t->wall)) {
      co_return *g->access;
    }
  }
  auto refreshed = co_await refresh_access_token_single_flight(t);
  if (!refreshed) co_return std::move(refreshed).error();
  auto g = co_await t->state.lock();
  if (g->access) co_return *g->access;
  co_return TransportError::protocol("no bearer token after refresh");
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
