// The machine's host name as the environment reports it.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace korvel::cli {

// HOSTNAME when set, valid UTF-8 and not empty (unchanged, not trimmed); else
// COMPUTERNAME by the same test; else the kernel's host name (gethostname), by
// the same test; else "runner". Never empty. The kernel's name stands in for
// the host-name program the Windows build asks: login shells on Linux rarely
// export HOSTNAME, so without it nearly every machine would be "runner".
std::string hostname();

// The same with the environment and the kernel's answer supplied (for tests).
std::string hostname_from(const std::function<std::optional<std::string>(const char*)>& getenv,
                          const std::optional<std::string>& kernel_name);

}  // namespace korvel::cli
