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

// Whether the reply is the cloud's own last word on a post, which no later try
// of it can change: a 4xx in the cloud's JSON error form ({"error": "<code>"})
// whose code says the post can never be taken (its key was used with another
// body, the run or chat session is unknown, the run has ended already). Every
// other answer, a page that is not the cloud's JSON (a proxy's 404 during a
// deploy, an auth proxy's 401), 408, 413, 429, an unknown code, a 5xx or no
// answer at all, may be another on a later try.
bool is_final_refusal(const TransportError& e);

// How a post treats an answer that is not the cloud's last word.
enum class PostRetry {
  Transient,  // only is_retryable errors are tried again
  // A post that must arrive (a run's ending and what leads it, a lost run's
  // report): everything but a final refusal is tried again, as a 5xx is.
  UntilFinal,
};
bool should_retry(const TransportError& e, PostRetry mode);

// The delay after `delay`: doubled, at most kPostDelayCap.
std::chrono::milliseconds next_post_delay(std::chrono::milliseconds delay);

// The wait a Retry-After header asks for, at most 30 s: whole seconds (an
// optional "+" and digits fitting 64 bits) or an RFC 2822 date measured from
// `wall` (zero when past). A missing header, characters outside visible ASCII
// and tab, or any other text give none.
std::optional<std::chrono::milliseconds> response_retry_delay(
    const http::ResponseHead& head, const util::Clock& wall = util::system_clock());

}  // namespace korvel::cloud
