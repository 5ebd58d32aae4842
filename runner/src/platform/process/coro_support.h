// Small pieces shared by this library's coroutines.
//
// Errors are values, with one exception that is the runtime's own rule:
// cancellation (a losing select branch, a time-out, a cancelled task) unwinds as
// boost::system::system_error(operation_aborted), the way every wait of the async
// runtime does, so that time-outs and selects built on top can tell a cancelled
// operation from one that completed (detail::rethrow_cancellation, in
// platform/asio_error.h).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/asio_error.h"

namespace korvel::platform::detail {

// Completion token that reports errors as values instead of throwing.
inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace korvel::platform::detail
