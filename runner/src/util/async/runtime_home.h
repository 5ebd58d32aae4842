// The context that owns a runtime's shared pieces (the blocking pool): a runtime
// runs several io_contexts, and these must not be made once per context.
#pragma once

#include <boost/asio/execution_context.hpp>

namespace korvel::async::detail {

// The runtime's own context() for any of its contexts; any other context itself.
boost::asio::execution_context& home_context(boost::asio::execution_context& ctx);

// True when `ctx` is one of a runtime's io_contexts: exactly one thread runs
// each, so the handlers queued on one never run at the same time.
bool runs_on_one_thread(boost::asio::execution_context& ctx);

// True when `to` is another io_context of the runtime that runs `from`. An I/O
// object may then move from one to the other: a runtime's contexts all go away
// together, so the object never outlives the context it moved to.
inline bool sibling_contexts(boost::asio::execution_context& from,
                             boost::asio::execution_context& to) {
  return &from != &to && &home_context(from) == &home_context(to);
}

}  // namespace korvel::async::detail
