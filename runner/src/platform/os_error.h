// Operating-system errors as korvel::Error values.
//
// Every OS failure reads "<system text> (os error N)", e.g.
// "No such file or directory (os error 2)", so a message says both what
// happened and which errno it was.
#pragma once

#include <string>

#include "util/error.h"

namespace korvel::platform {

// "<strerror text> (os error N)" for an errno value.
std::string os_error_text(int err);

// An Error whose only message is os_error_text(err).
Error os_error(int err);

// os_error(errno), read at the moment of the call.
Error last_os_error();

}  // namespace korvel::platform
