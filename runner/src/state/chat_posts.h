// A chat session's posts to the cloud, and the small ones that go out on
// tasks of their own.
//
// The session hands its turns a sender that feeds two lanes, so that a turn's
// own messages never wait behind its stream of events:
//   - its own messages (chat_message_started and _completed, chat_failed,
//     chat_closed, chat_started, approval requests) go out in order, each
//     with the transport's retries;
//   - chat events (assistant deltas, raw agent frames, timing milestones) are
//     best effort: each post is bounded (kChatEventPostLimit, timing
//     kChatTimingPostLimit), and when the cloud cannot take one, what has
//     piled up behind it is dropped, so the lane stays current. Beyond
//     kChatEventBacklog waiting events the oldest go. Drops are logged at WARN
//     once per turn.
// A turn therefore waits on the cloud for nothing: a send into either lane
// returns at once. Between the lanes the session's order is kept: a message
// goes once the other lane is done with what the session sent before it, or
// once it has waited kChatPostOrderWait since it was sent (a cloud that is slow
// on one lane holds the other up by no more than that).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "cloud/client_msg.h"
#include "state/chat_drain.h"
#include "state/outbound_sender.h"
#include "util/async/notify.h"
#include "util/async/runtime.h"
#include "util/uuid.h"

namespace korvel::state {

inline constexpr std::chrono::seconds kChatEventPostLimit{5};
inline constexpr std::chrono::seconds kChatTimingPostLimit{2};
inline constexpr std::size_t kChatEventBacklog = 1024;
inline constexpr std::chrono::seconds kChatPostOrderWait{2};

// Called, on the blocking pool, with each of the session's own messages the
// cloud has taken.
using ChatPostDelivered = std::function<void(const cloud::ClientMsg&)>;

// The pauses between the tries of a chat turn's ending.
inline constexpr std::chrono::seconds kChatEndingFirstRetry{2};
inline constexpr std::chrono::seconds kChatEndingRetryCap{60};

// Starts the two lanes posting through `cloud` and returns the sender that
// feeds them. The own-message lane holds `ticket` until its last message has
// gone; both lanes end once every copy of the returned sender is gone. A
// turn's ending, and the refusal of a message that came while a turn ran,
// are tried until the cloud takes them, or until `stop` (the daemon's stop)
// is set.
OutboundSender start_chat_posts(const async::executor& ex, OutboundSender cloud,
                                util::Uuid chat_session_id, ChatDrain::Ticket ticket,
                                ChatPostDelivered delivered = {}, async::Event stop = {});

boost::asio::awaitable<void> post_chat_started(OutboundSender sender, util::Uuid chat_session_id,
                                               std::string local_id);

// Posts a prepared chat_event, abandoned after kChatTimingPostLimit.
boost::asio::awaitable<void> post_chat_timing_event(OutboundSender sender,
                                                    cloud::ClientMsg message);

}  // namespace korvel::state
