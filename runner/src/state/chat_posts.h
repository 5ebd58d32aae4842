// The chat session's small posts that go out on tasks of their own, so a turn
// never waits on the cloud for them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "cloud/client_msg.h"
#include "state/outbound_sender.h"
#include "util/uuid.h"

namespace korvel::state {

boost::asio::awaitable<void> post_chat_started(OutboundSender sender, util::Uuid chat_session_id,
                                               std::string local_id);

// Posts a prepared chat_event, abandoned after 2 s.
boost::asio::awaitable<void> post_chat_timing_event(OutboundSender sender,
                                                    cloud::ClientMsg message);

}  // namespace korvel::state
