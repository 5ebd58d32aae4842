/*
 * Exchanges chat requests with the managed daemon, either as a relay that streams replies to a
 * sink or as one request with one reply. start_chat_relay spawns the relay and records it under
 * its session in ChatState, where a newer relay for that session replaces it. The relay and its
 * entry share a gate: each emit checks it under its lock, and aborting sets it, so a stopped relay
 * falls silent even if its coroutine has not ended yet.
 */
#include "desktop/src/chat/chat_relay.h"

#include <fmt/format.h>

#include "oss/korvel-ipc/client.h"
#include "util/json/writer.h"
#include "util/text.h"

namespace korvel::chat {

namespace {

namespace response = ipc::response;

// Holds what the relay needs by value or shared ownership, so it does not depend on the caller
// that started it.
struct RelayJob {
  std::filesystem::path socket_path;
  ipc::Request request;
  std::shared_ptr<ChatEventSink> sink;
  util::Uuid chat_session_id;
  std::shared_ptr<RelayGate> gate;
};

// The sink is called with the gate locked. An abort therefore waits for an emit in progress, and
// no event follows once the flag is set.
void gated_emit(const RelayJob& job, std::string_view event, std::string payload) {
  std::lock_guard lock(job.gate->m);
  if (job.gate->aborted) return;
  job.sink->emit(event, std::move(payload));
}

void emit_chat_frame(const RelayJob& job, const ipc::Response& reply) {
  gated_emit(job, kChatFrameEvent, desktop_ipc::serialize_reply(reply));
}

// Carries the session id so that the receiver can match the error to its chat.
void emit_chat_error(const RelayJob& job, std::string_view message) {
  std::string payload;
  json::Writer w(payload);
  w.begin_object();
  w.member("chat_session_id", job.chat_session_id.to_string());
  w.member("message", message);
  w.end_object();
  gated_emit(job, kChatErrorEvent, std::move(payload));
}

std::string daemon_error_text(const response::Error& e) {
  return fmt::format("daemon error {}: {}", e.error.code, e.error.message);
}

bool ends_turn(const ipc::Response& r) {
  return std::holds_alternative<response::ChatMessageCompleted>(r) ||
         std::holds_alternative<response::ChatFailed>(r) ||
         std::holds_alternative<response::ChatClosed>(r);
}

// The whole relay; the failure text, or none for a normal ending.
boost::asio::awaitable<std::optional<std::string>> relay_turn(const RelayJob& job) {
  // The returned text becomes the error event in relay_chat_stream. The first reply and the later
  // lines go through the same loop.
  auto executor = co_await boost::asio::this_coro::executor;
  auto conn = co_await desktop_ipc::ipc_connect(executor, job.socket_path);
  if (!conn) co_return "connecting to managed daemon: " + conn.error().message();
  // A turn lasts as long as the agent works: no limit on the relay's waits.
  auto first = co_await desktop_ipc::ipc_call(*conn, job.request);
  if (!first) co_return "chat request failed: " + first.error().message();
  ipc::Response reply = std::move(first).value();
  while (true) {
    // Ack and Error are tested before the emit, so neither is forwarded as a frame: Ack ends the
    // relay quietly, and Error becomes the failure text.
    if (std::holds_alternative<response::Ack>(reply)) co_return std::nullopt;
    if (auto* e = std::get_if<response::Error>(&reply)) co_return daemon_error_text(*e);
    emit_chat_frame(job, reply);
    // Tested after the emit, so the page still receives the frame that ends the turn.
    if (ends_turn(reply)) co_return std::nullopt;
    std::string line;
    auto n = co_await desktop_ipc::read_line(*conn, line);
    if (!n) co_return n.error().message();
    // Zero bytes mean the stream has ended. Reaching that here is a failure, since a finished turn
    // has already returned above.
    if (*n == 0) co_return std::string("managed daemon closed the chat stream before it completed");
    auto next = desktop_ipc::read_ipc_reply(util::trim(line));
    if (!next) co_return next.error().message();
    reply = std::move(next).value();
  }
}

// Taking the job by value keeps it in this coroutine's frame, where the reference held by
// relay_turn stays valid.
boost::asio::awaitable<void> relay_chat_stream(RelayJob job) {
  auto failure = co_await relay_turn(job);
  if (failure) emit_chat_error(job, *failure);
}

}  // namespace

// The flag is set before the cancel because cancellation may take effect later; until then the
// gate holds back further events. An entry without a gate is the empty one replace gets for a new
// session.
void ChatState::abort(Entry& entry) {
  if (entry.gate) {
    std::lock_guard lock(entry.gate->m);
    entry.gate->aborted = true;
  }
  entry.task.cancel();
}

void ChatState::replace(const util::Uuid& session, Entry entry) {
  Entry old;
  {
    std::lock_guard lock(m_);
    // For an unknown session this creates an empty entry, which is then swapped out and aborted
    // like any other.
    auto& slot = relays_[session];
    old = std::exchange(slot, std::move(entry));
  }
  // Done after m_ is released, so waiting for a slow emit does not block work on other sessions.
  abort(old);
}

void ChatState::remove(const util::Uuid& session) {
  Entry old;
  {
    std::lock_guard lock(m_);
    auto it = relays_.find(session);
    if (it == relays_.end()) return;
    old = std::move(it->second);
    relays_.erase(it);
  }
  abort(old);
}

// True means that an entry is held, not that its relay is still running: a relay that ends by
// itself does not remove its entry.
bool ChatState::has(const util::Uuid& session) const {
  std::lock_guard lock(m_);
  return relays_.contains(session);
}

void start_chat_relay(const boost::asio::any_io_executor& executor,
                      std::shared_ptr<ChatEventSink> sink, ChatState& state,
                      std::filesystem::path socket_path, util::Uuid chat_session_id,
                      ipc::Request request) {
  auto gate = std::make_shared<RelayGate>();
  // The gate is copied into the job here and moved into the entry below, so both sides hold the
  // same one.
  RelayJob job{std::move(socket_path), std::move(request), std::move(sink), chat_session_id, gate};
  auto task = async::spawn(executor, relay_chat_stream(std::move(job)));
  state.replace(chat_session_id, ChatState::Entry{std::move(task), std::move(gate)});
}

boost::asio::awaitable<Status> chat_daemon_request(std::filesystem::path socket_path,
                                                   ipc::Request request,
                                                   std::chrono::milliseconds limit) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto conn = co_await desktop_ipc::ipc_connect(executor, socket_path);
  if (!conn) co_return Err(Error("connecting to managed daemon: " + conn.error().message()));
  auto reply = co_await desktop_ipc::ipc_call(*conn, std::move(request), limit);
  if (!reply) co_return Err(Error("chat request failed: " + reply.error().message()));
  // ChatClosed counts as success alongside Ack; its content is not passed on.
  if (std::holds_alternative<response::Ack>(*reply) ||
      std::holds_alternative<response::ChatClosed>(*reply)) {
    co_return Status{};
  }
  if (auto* e = std::get_if<response::Error>(&*reply)) co_return Err(Error(daemon_error_text(*e)));
  // Any other reply is an error, with its name and full text included for diagnosis.
  co_return Err(Error(fmt::format("unexpected response: {} {}", ipc::result_name(*reply),
                                  desktop_ipc::serialize_reply(*reply))));
}

}  // namespace korvel::chat
