#include "state/chat_posts.h"

#include <chrono>
#include <utility>

#include "util/async/clock.h"
#include "util/async/timeout.h"
#include "util/log.h"

namespace korvel::state {

namespace log = util::log;

namespace {

constexpr std::string_view kChatPostsTarget = "korvel::daemon::supervisor";

}  // namespace

boost::asio::awaitable<void> post_chat_started(OutboundSender sender, util::Uuid chat_session_id,
                                               std::string local_id) {
  cloud::ClientMsg::ChatStarted started;
  started.chat_session_id = chat_session_id;
  started.local_thread_id = local_id;
  started.local_session_id = std::move(local_id);
  started.started_at = util::system_clock().now();
  Status sent = co_await runner_out_send(std::move(sender), cloud::ClientMsg(std::move(started)));
  if (!sent.ok()) {
    log::debug(kChatPostsTarget, "chat started event post failed",
               {{"error", sent.error().full()}});
  }
}

boost::asio::awaitable<void> post_chat_timing_event(OutboundSender sender,
                                                    cloud::ClientMsg message) {
  auto sent = co_await async::with_timeout(runner_out_send(std::move(sender), std::move(message)),
                                           std::chrono::seconds(2));
  if (!sent) {
    log::debug(kChatPostsTarget, "chat timing event post timed out");
  } else if (!sent->ok()) {
    log::debug(kChatPostsTarget, "chat timing event post failed",
               {{"error", sent->error().full()}});
  }
}

}  // namespace korvel::state
