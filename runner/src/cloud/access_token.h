// Access tokens and the single-flight refresh: however many tasks of one runner
// need a new token at once, one refresh request is in flight and all of them
// share its outcome. The rotated refresh token is persisted before it is used.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "cloud/session_transport.h"
#include "cloud/transport_error.h"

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

// Expiry of the current access token, if there is one.
boost::asio::awaitable<std::optional<util::Timestamp>> access_token_expiry(
    std::shared_ptr<RunnerTransport> t);

// True when now + seconds is at or after `expires_at`.
bool token_expires_within(util::Timestamp expires_at, std::int64_t seconds,
                          const util::Clock& wall = util::system_clock());

// RFC 3339 with offset, converted to UTC; Protocol "parse iso8601 {}: {}".
TransportResult<util::Timestamp> parse_expires_at(std::string_view text);

}  // namespace korvel::cloud
