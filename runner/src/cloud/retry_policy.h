// The retry policy of runner posts: which errors are retried, the doubling
// delay, and the server's Retry-After header.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "cloud/transport_error.h"
#include "platform/http/response.h"
#include "util/time.h"

namespace korvel::cloud {

inline constexpr std::chrono::milliseconds kPostInitialDelay{500};
inline constexpr std::chrono::milliseconds kPostDelayCap{30'000};
// Retries after the first try: a post makes at most nine tries.
inline constexpr std::uint8_t kPostMaxAttempts = 8;
inline constexpr std::chrono::milliseconds kRetryAfterCap{30'000};

// Network, Timeout, Connect, RateLimited, and Server with a status of 500 or more.
bool is_retryable(const TransportError& e);

// The delay after `delay`: doubled, at most kPostDelayCap.
std::chrono::milliseconds next_post_delay(std::chrono::milliseconds delay);

// The wait a Retry-After header asks for, at most 30 s: whole seconds (an
// optional "+" and digits fitting 64 bits) or an RFC 2822 date measured from
// `wall` (zero when past). A missing header, characters outside visible ASCII
// and tab, or any other text give none.
std::optional<std::chrono::milliseconds> response_retry_delay(
    const http::ResponseHead& head, const util::Clock& wall = util::system_clock());

}  // namespace korvel::cloud
