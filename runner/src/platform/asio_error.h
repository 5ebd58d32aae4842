// Asio error codes as korvel::Error values, in the same "(os error N)" shape as
// os_error for errors that come from the system. Internal to platform/.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "platform/os_error.h"

namespace korvel::platform {

inline Error asio_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error(ec.value());
  return Error(ec.message());
}

}  // namespace korvel::platform
