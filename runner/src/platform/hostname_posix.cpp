#include <unistd.h>

#include <climits>

#include "platform/hostname.h"

namespace korvel::platform {

std::optional<std::string> kernel_host_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
  return std::string(buffer);
}

}  // namespace korvel::platform
