// Small pieces shared by this library's coroutines.
//
// Errors are values, with one exception that is the runtime's own rule:
// cancellation (a losing select branch, a time-out, a cancelled task) unwinds as
// boost::system::system_error(operation_aborted), the way every wait of the async
// runtime does, so that time-outs and selects built on top can tell a cancelled
// operation from one that completed.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace korvel::platform::detail {

// Completion token that reports errors as values instead of throwing.
inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// Turns an operation's cancellation back into the unwinding exception.
inline void rethrow_cancellation(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
}

}  // namespace korvel::platform::detail
