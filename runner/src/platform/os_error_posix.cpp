#include <errno.h>
#include <fmt/format.h>
#include <string.h>

#include "platform/os_error.h"

namespace korvel::platform {

std::string os_error_text(int err) {
  // strerrordesc_np is locale-independent and thread-safe, so messages do not
  // change with the user's language settings.
  const char* text = strerrordesc_np(err);
  if (text == nullptr) return fmt::format("Unknown error {} (os error {})", err, err);
  return fmt::format("{} (os error {})", text, err);
}

Error os_error(int err) { return Error(os_error_text(err)); }

Error last_os_error() { return os_error(errno); }

}  // namespace korvel::platform
