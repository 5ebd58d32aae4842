#include <errno.h>
#include <fmt/format.h>
#include <string.h>

#include "platform/os_error.h"

namespace korvel::platform {

// The C runtime's errno texts: the Windows half calls these only for errors of
// the C runtime's own functions.
std::string os_error_text(int err) {
  char text[256] = {};
  if (strerror_s(text, sizeof text, err) != 0 || text[0] == '\0')
    return fmt::format("Unknown error {} (os error {})", err, err);
  return fmt::format("{} (os error {})", text, err);
}

Error os_error(int err) { return Error(os_error_text(err)); }

Error last_os_error() { return os_error(errno); }

}  // namespace korvel::platform
