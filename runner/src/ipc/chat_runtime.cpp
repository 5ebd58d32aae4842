/*
 * Routes a decoded chat request to the matching ChatRuntime method and supplies a runtime that
 * refuses each of them. Both kinds of runtime sit behind the same interface, so the dispatcher
 * needs no special case for a daemon without chat.
 */
#include "ipc/chat_runtime.h"

#include <string>
#include <utility>

namespace korvel::ipc {

namespace {

class UnavailableChatRuntime final : public ChatRuntime {
 public:
  async::awaitable<Result<Response>> warm(request::ChatWarm, FrameWriter&) override {
    co_return refusal("chat_warm");
  }
  async::awaitable<Result<Response>> send(request::ChatSend, FrameWriter&) override {
    co_return refusal("chat_send");
  }
  async::awaitable<Result<Response>> cancel(request::ChatCancel) override {
    co_return refusal("chat_cancel");
  }
  async::awaitable<Result<Response>> close(request::ChatClose) override {
    co_return refusal("chat_close");
  }
  async::awaitable<Result<Response>> decide(request::ChatDecide) override {
    co_return refusal("chat_decide");
  }

 private:
  // The refusal is a Response inside a successful Result, not a failed Result: the client then
  // sees code 501 and the method's name instead of the 500 given for failures.
  static Response refusal(std::string_view method) {
    return response::Error{
        RpcError{kChatUnavailableCode,
                 "chat sessions are not available on this daemon (" + std::string(method) + ")"}};
  }
};

}  // namespace

std::shared_ptr<ChatRuntime> unavailable_chat_runtime() {
  return std::make_shared<UnavailableChatRuntime>();
}

// `runtime` and `out` are held by reference across suspension, so both must outlive the awaited
// call; the request is owned by the coroutine.
async::awaitable<Result<Response>> dispatch_chat(ChatRuntime& runtime, Request request,
                                                 FrameWriter& out) {
  using namespace request;
  if (auto* r = std::get_if<ChatWarm>(&request))
    co_return co_await runtime.warm(std::move(*r), out);
  if (auto* r = std::get_if<ChatSend>(&request))
    co_return co_await runtime.send(std::move(*r), out);
  if (auto* r = std::get_if<ChatCancel>(&request)) co_return co_await runtime.cancel(std::move(*r));
  if (auto* r = std::get_if<ChatClose>(&request)) co_return co_await runtime.close(std::move(*r));
  if (auto* r = std::get_if<ChatDecide>(&request)) co_return co_await runtime.decide(std::move(*r));
  // Reached only when no alternative matched, so `request` has not been moved from and can still
  // be named.
  co_return Err(Error::format("{} is not a chat request", method_name(request)));
}

}  // namespace korvel::ipc
