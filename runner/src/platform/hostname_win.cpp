#include "platform/hostname.h"

namespace korvel::platform {

// Unknown until the Windows half reads the computer name; callers fall back.
std::optional<std::string> kernel_host_name() { return std::nullopt; }

}  // namespace korvel::platform
