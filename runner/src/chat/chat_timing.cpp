/*
 * Numbers and builds timing events, then leaves their delivery, like that of the start
 * announcement, to spawned tasks. The number is drawn before the spawn, so it follows call order,
 * not the order in which the tasks run.
 */
#include "chat/chat_timing.h"

#include <chrono>
#include <limits>
#include <utility>

#include "agents/core/output_text.h"
#include "cloud/client_msg.h"
#include "state/chat_posts.h"

namespace korvel::chat {

std::uint64_t advance_bridge_seq(std::uint64_t& counter) {
  // Wrapping to 0 would make a new event look older than those before it; at the maximum the
  // number repeats instead.
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
  return counter;
}

std::uint64_t elapsed_ms(async::TimePoint since) {
  async::TimePoint now = async::now();
  // A negative difference cast to unsigned would turn -1 ms into 2^64-1.
  if (now <= since) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
  return static_cast<std::uint64_t>(ms);
}

void spawn_chat_timing_post(const async::executor& ex, const state::OutboundSender& outbound,
                            std::uint64_t& counter, std::string_view stage,
                            util::Uuid chat_session_id, nlohmann::json fields) {
  cloud::ClientMsg::ChatEvent event;
  event.chat_session_id = chat_session_id;
  // The running turn numbers its agent events from this counter too, so both kinds share one
  // sequence.
  event.bridge_seq = advance_bridge_seq(counter);
  event.kind = "chat_timing";
  event.payload = agent::stamp_timing_payload(stage, std::move(fields));
  cloud::ClientMsg message(std::move(event));
  async::spawn(ex, state::post_chat_timing_event(outbound, std::move(message)));
}

void spawn_chat_started_post(const async::executor& ex, const state::OutboundSender& outbound,
                             util::Uuid chat_session_id, std::string local_id) {
  // Takes no sequence number, so the event numbering is unaffected.
  async::spawn(ex, state::post_chat_started(outbound, chat_session_id, std::move(local_id)));
}

}  // namespace korvel::chat
