// The machine's host name as the environment reports it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::cli {

// HOSTNAME when set, valid UTF-8 and not empty (unchanged, not trimmed); else
// COMPUTERNAME by the same test; else the kernel's host name (gethostname), by
// the same test; else "runner". Never empty. The kernel's name stands in for
// the host-name program the Windows build asks: login shells on Linux rarely
// export HOSTNAME, so without it nearly every machine would be "runner".
std::string hostname();

// The same with the environment and the kernel's answer supplied (for tests),
// and `fallback` in place of "runner".
std::string hostname_from(const std::function<std::optional<std::string>(const char*)>& getenv,
                          const std::optional<std::string>& kernel_name,
                          std::string_view fallback = "runner");

// The label a machine registers runners under: the host name as hostname()
// finds it, trimmed of white space, or `fallback` when that leaves nothing.
// `runner add` and `connect` pass "unknown-host"; the login sends hostname().
std::string host_label(std::string_view fallback);

}  // namespace korvel::cli
