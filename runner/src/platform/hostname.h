// The kernel's name for this machine.
#pragma once

#include <optional>
#include <string>

namespace korvel::platform {

// gethostname(2), or none when the call fails. Not checked for UTF-8: callers
// decide what an unusable name means for them.
std::optional<std::string> kernel_host_name();

}  // namespace korvel::platform
