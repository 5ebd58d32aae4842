// The context that owns a runtime's shared pieces (the blocking pool): a runtime
// runs several io_contexts, and these must not be made once per context.
#pragma once

#include <boost/asio/execution_context.hpp>

namespace korvel::async::detail {

// The runtime's own context() for any of its contexts; any other context itself.
boost::asio::execution_context& home_context(boost::asio::execution_context& ctx);

}  // namespace korvel::async::detail
