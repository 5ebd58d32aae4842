// Asio error codes as korvel::Error values, in the same "(os error N)" shape as
// os_error for errors that come from the system. Internal to platform/.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "platform/os_error.h"

namespace korvel::platform {

#ifdef _WIN32
namespace win {
std::string error_text(unsigned long code);  // platform/win_util.h
}  // namespace win
#endif

inline Error asio_error(const boost::system::error_code& ec) {
#ifdef _WIN32
  // The system category holds Windows error codes there, not errno values.
  if (ec.category() == boost::system::system_category()) {
    return Error(win::error_text(static_cast<unsigned long>(ec.value())));
  }
#else
  if (ec.category() == boost::system::system_category()) return os_error(ec.value());
#endif
  return Error(ec.message());
}

namespace detail {

// Cancellation (a losing select branch, a time-out, a cancelled task) unwinds
// as system_error(operation_aborted), the way every wait of the async runtime
// does, so that time-outs and selects built on top can tell a cancelled
// operation from one that failed. Operations awaited with as_tuple hand it
// back as a value; this turns it into the unwinding exception again.
inline void rethrow_cancellation(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
}

}  // namespace detail

}  // namespace korvel::platform
