// The machine's host name as the environment reports it.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace korvel::cli {

// HOSTNAME when set, valid UTF-8 and not empty (unchanged, not trimmed); else
// COMPUTERNAME by the same test; else the kernel's host name (gethostname);
// else "runner". Never empty.
std::string hostname();

// The same with the environment and the kernel's answer supplied (for tests).
std::string hostname_from(const std::function<std::optional<std::string>(const char*)>& getenv,
                          const std::optional<std::string>& kernel_name);

}  // namespace korvel::cli
