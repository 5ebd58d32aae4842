// Access tokens and the single-flight refresh: however many tasks of one runner
// need a new token at once, one refresh request is in flight and all of them
// share its outcome. The rotated refresh token is persisted before it is used.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/session_transport.h"
#include "cloud/transport_error.h"
#include "platform/http/response.h"

namespace korvel::cloud {

// A token counts as expiring this long before its expiry.
inline constexpr std::chrono::seconds kAccessTokenMargin{60};

// The current access token, refreshed first when it is missing or expiring.
boost::asio::awaitable<TransportResult<AccessToken>> bearer_token(
    std::shared_ptr<RunnerTransport> t);

// Starts a refresh or joins the one running, and waits for its outcome. The
// refresh runs as its own task and finishes even when every waiter goes away.
boost::asio::awaitable<TransportResult<void>> refresh_access_token_single_flight(
    std::shared_ptr<RunnerTransport> t);

// Waits, up to `limit`, for a refresh of `t` that is in flight to finish and
// store its rotated token; returns at once when none is. Cancellation does not
// cut the wait short: a daemon that stops while the cloud has already retired
// the old token must not exit before the new one is on disk. True when no
// refresh is left in flight.
boost::asio::awaitable<bool> settle_refresh(std::shared_ptr<RunnerTransport> t,
                                            std::chrono::milliseconds limit);

// The cloud refused `rejected` with access_token_expired although it still
// looks valid here (clock skew, invalidation on the cloud's side): refreshes
// once, so the next try carries a new token instead of the refused one until
// its local expiry passes. Joins a refresh in flight, and does nothing when
// another task has already replaced `rejected`.
boost::asio::awaitable<TransportResult<void>> refresh_rejected_token(
    std::shared_ptr<RunnerTransport> t, std::string rejected);

// A 401 that names none of the codes that end a runner: the cloud refused the
// token itself, because it expired or because the cloud no longer knows it (a
// cloud restarted without its tokens answers invalid_access_token).
bool is_token_refusal(const TransportError& e);
// The code of such a refusal, for the log: the body the cloud sent with it.
std::string token_refusal_code(const TransportError& e);

// The error of a refused reply to a request sent with `token`. For a token
// refusal it first refreshes (refresh_rejected_token); a failed refresh's
// error is returned in its place, so a fatal one ends the caller.
boost::asio::awaitable<TransportError> refused_reply_error(std::shared_ptr<RunnerTransport> t,
                                                           const http::Response& reply,
                                                           std::string token);

// A token counts as running out this long before its life ends: the margin,
// or half the life of a token that lives less than twice the margin (a
// 60-second token is not refreshed at every use).
std::chrono::seconds token_margin(std::chrono::seconds lifetime);
// Whether `token` is within its margin of the end of its life, on the
// monotonic clock (see AccessToken::good_until).
bool token_running_out(const AccessToken& token);

// When the current access token runs out on the monotonic clock, and the life
// the cloud gave it.
struct TokenLife {
  async::TimePoint good_until;
  std::chrono::seconds lifetime;
  bool operator==(const TokenLife&) const = default;
};
boost::asio::awaitable<std::optional<TokenLife>> access_token_life(
    std::shared_ptr<RunnerTransport> t);

// Expiry of the current access token, if there is one, as the cloud wrote it.
boost::asio::awaitable<std::optional<util::Timestamp>> access_token_expiry(
    std::shared_ptr<RunnerTransport> t);

// True when now + seconds is at or after `expires_at`.
bool token_expires_within(util::Timestamp expires_at, std::int64_t seconds,
                          const util::Clock& wall = util::system_clock());

// RFC 3339 with offset, converted to UTC; Protocol "parse iso8601 {}: {}".
TransportResult<util::Timestamp> parse_expires_at(std::string_view text);

}  // namespace korvel::cloud
