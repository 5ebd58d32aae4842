// The chat's background posts: timing milestones as numbered `chat_event`s of
// kind "chat_timing", and the `chat_started` announcement of a new agent
// conversation. The caller only takes a sequence number and builds the
// message; delivery runs in a task of its own, so a slow or failing cloud never
// holds up a turn or a warm-up.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "state/outbound_sender.h"
#include "util/async/clock.h"
#include "util/async/runtime.h"
#include "util/uuid.h"

namespace korvel::chat {

// Adds one to the session's counter (stuck at 2^64-1 once there) and returns
// the new value.
std::uint64_t advance_bridge_seq(std::uint64_t& counter);

// Whole milliseconds from `since` to now on the runtime's clock; 0 when the
// clock reads earlier.
std::uint64_t elapsed_ms(async::TimePoint since);

// Takes the next number of `counter` now and posts the stage with `fields`
// (an object; anything else counts as {}) in the background. A session's
// chat events are best effort: the post is abandoned after 2 s (the
// session's event lane, state/chat_posts.h, bounds it there).
void spawn_chat_timing_post(const async::executor& ex, const state::OutboundSender& outbound,
                            std::uint64_t& counter, std::string_view stage,
                            util::Uuid chat_session_id, nlohmann::json fields);

// Posts `chat_started` with `local_id` as both the thread and the session id,
// in the background and without a time limit.
void spawn_chat_started_post(const async::executor& ex, const state::OutboundSender& outbound,
                             util::Uuid chat_session_id, std::string local_id);

}  // namespace korvel::chat
