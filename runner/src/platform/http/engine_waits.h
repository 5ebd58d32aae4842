// The waits the HTTP client's coroutines make on an engine's transfers
// (internal to the HTTP client; the engine itself is engine.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/engine.h"

namespace korvel::platform::http::detail {

// The waits the client's coroutines make. Each completes on the caller's own
// executor and honours the caller's cancellation slot (the transfer is then
// removed from the multi handle, on the strand, and the wait fails Cancelled).

// Starts the transfer's next round; completes with the head (to_end false) or
// once the whole round is done, with its body (to_end true). `descr` is moved
// from on the strand, so it must live until the wait completes: it belongs in
// the frame of the coroutine that awaits the result at once (the wait keeps
// that frame suspended, and a wait dropped unrun never touches it).
asio::awaitable<HttpResult<RoundResult>> start_round(std::shared_ptr<Engine> e,
                                                     std::shared_ptr<Transfer> t, RoundSpec& descr,
                                                     bool to_end);
// The next body piece of a streaming transfer; nullopt once the body is complete.
asio::awaitable<HttpResult<std::optional<std::string>>> next_piece(std::shared_ptr<Engine> e,
                                                                   std::shared_ptr<Transfer> t);
// Waits for the end of the round and yields what body it kept. With `gather` a
// streaming transfer switches to collecting the rest whole (pieces not yet taken
// included); without, its mode stays (used to drain a redirect's body).
asio::awaitable<HttpResult<std::string>> rest_of_body(std::shared_ptr<Engine> e,
                                                      std::shared_ptr<Transfer> t, bool gather);
// Stops a transfer nobody waits for any more (from any thread).
void abandon(const std::shared_ptr<Engine>& e, const std::shared_ptr<Transfer>& t);

}  // namespace korvel::platform::http::detail
