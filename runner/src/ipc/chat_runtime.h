// What serves the desktop's chat methods on the daemon's socket.
//
// The server hands every chat request to a ChatRuntime. warm and send are
// streamed exchanges: progress replies (chat_started, chat_message_started,
// chat_event, chat_approval_request) go out through the frame writer, and the
// returned reply ends the exchange (chat_message_completed, chat_failed,
// chat_closed, ack, or an error reply). cancel, close and decide answer with
// one reply: ack or chat_closed, or an error reply. A returned failure is
// answered with a 500 error reply, as for every method.
#pragma once

#include <memory>

#include "ipc/request.h"
#include "ipc/response.h"
#include "ipc/server.h"
#include "util/result.h"

namespace korvel::ipc {

class ChatRuntime {
 public:
  virtual ~ChatRuntime() = default;
  virtual async::awaitable<Result<Response>> warm(request::ChatWarm request, FrameWriter& out) = 0;
  virtual async::awaitable<Result<Response>> send(request::ChatSend request, FrameWriter& out) = 0;
  virtual async::awaitable<Result<Response>> cancel(request::ChatCancel request) = 0;
  virtual async::awaitable<Result<Response>> close(request::ChatClose request) = 0;
  virtual async::awaitable<Result<Response>> decide(request::ChatDecide request) = 0;
};

// The code of the reply when the daemon has no chat runtime.
inline constexpr std::int64_t kChatUnavailableCode = 501;

// Stands in until the daemon runs chat sessions: every chat request gets the
// error reply 501 "chat sessions are not available on this daemon ({method})",
// so the desktop reports why rather than failing on an unknown method.
std::shared_ptr<ChatRuntime> unavailable_chat_runtime();

// Hands one of the five chat requests to `runtime`; any other request fails.
async::awaitable<Result<Response>> dispatch_chat(ChatRuntime& runtime, Request request,
                                                 FrameWriter& out);

}  // namespace korvel::ipc
