// Carries a chat turn from a workspace's daemon to the front end.
//
// chat_warm and chat_send start a relay: its own connection to the daemon's
// socket, the request, then every reply frame forwarded as a "chat://frame"
// event until the turn ends (completed, failed or closed), or one
// "chat://error" event when it cannot go on. ChatState remembers the relay of
// each chat session; a new relay for the same session replaces the old one,
// which is aborted and from that moment emits nothing. chat_cancel, chat_close
// and chat_decide use a one-shot exchange on a connection of their own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ipc/request.h"
#include "util/async/runtime.h"
#include "util/result.h"
#include "util/uuid.h"

namespace korvel::chat {

// Where chat events go: every web view and listener of the application. A
// failed delivery is the sink's own business; relays carry on.
class ChatEventSink {
 public:
  virtual ~ChatEventSink() = default;
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

inline constexpr std::string_view kChatFrameEvent = "chat://frame";
inline constexpr std::string_view kChatErrorEvent = "chat://error";

// One relay's abort switch: once aborted under its lock, the relay emits
// nothing more, even a frame it had already read.
struct RelayGate {
  std::mutex m;
  bool aborted = false;  // guarded by m
};

class ChatState {
 public:
  struct Entry {
    async::TaskHandle<void> task;
    std::shared_ptr<RelayGate> gate;
  };

  // Registers `entry` for the session; the one it replaces is aborted.
  void replace(const util::Uuid& session, Entry entry);
  // Takes the session's relay out and aborts it; nothing when there is none.
  void remove(const util::Uuid& session);
  bool has(const util::Uuid& session) const;

 private:
  static void abort(Entry& entry);
  mutable std::mutex m_;
  std::unordered_map<util::Uuid, Entry, util::UuidHash> relays_;
};

// Starts the relay task on `executor` and registers it; returns at once.
void start_chat_relay(const boost::asio::any_io_executor& executor,
                      std::shared_ptr<ChatEventSink> sink, ChatState& state,
                      std::filesystem::path socket_path, util::Uuid chat_session_id,
                      ipc::Request request);

// One request, one reply: ack and chat_closed are success; an error reply is
// "daemon error {code}: {message}", any other "unexpected response: ...".
// `limit` bounds the wait for the daemon's answer.
boost::asio::awaitable<Status> chat_daemon_request(std::filesystem::path socket_path,
                                                   ipc::Request request,
                                                   std::chrono::milliseconds limit);

}  // namespace korvel::chat
