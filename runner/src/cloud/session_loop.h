// The runner's cloud session loop: bootstrap open with back-off, delivery of the
// session-open payloads, the long poll without end, reopen after eviction,
// close on disconnect (the end) or on a pause (open again on resume), and the
// exit handling.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "cloud/long_poll.h"
#include "cloud/transport_error.h"

namespace korvel::cloud {

inline constexpr std::chrono::seconds kSessionBackoffCap{30};
// Once opens or polls have failed this long, their back-off is at most
// kLongOutageBackoffCap.
inline constexpr std::chrono::seconds kLongOutage{60};
inline constexpr std::chrono::seconds kLongOutageBackoffCap{10};
inline constexpr std::chrono::seconds kFinalCloseLimit{2};
inline constexpr std::uint64_t kMaxLongPollIntervalSecs = 55;
inline constexpr std::uint64_t kDefaultLongPollIntervalSecs = 25;
// Polls answered with no frame start at least this far apart.
inline constexpr std::chrono::seconds kMinEmptyPollSpacing{1};

enum class SessionErrorClass { Fatal, Eviction, Recoverable, Other };
SessionErrorClass classify_session_error(const TransportError& e);

// Wait after the n-th eviction in a row: 2^min(n,5) s, at most 30 s.
std::chrono::seconds eviction_backoff(std::uint32_t consecutive);

// The hello with the current status and run in flight.
RunnerHello build_session_open_facts(const HttpLoopContext& ctx);

// The loop proper: success after a disconnect, or the error that ended it. A
// pause closes the session and waits for resume (or disconnect) to open a new one.
boost::asio::awaitable<TransportResult<void>> runner_session_loop(HttpLoopContext& ctx);

// The task body: the loop and its exit handling (log, connected false, a close
// bounded by 2 s, a daemon shutdown request on a Local error).
boost::asio::awaitable<void> run_runner_session(HttpLoopContext ctx);

}  // namespace korvel::cloud
