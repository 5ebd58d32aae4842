// How a process is asked to stop, whatever the system: Terminate lets it end
// on its own terms (SIGTERM to its group on Linux), Kill ends it at once
// (SIGKILL).
#pragma once

#include <string_view>

namespace korvel::platform {

enum class StopRequest { Terminate, Kill };

// A Kill as the logs and errors say it: the system's own signal on Linux;
// Windows has no signal and terminates the process (with its job).
#ifdef _WIN32
inline constexpr std::string_view kKillSending = "terminating it";
inline constexpr std::string_view kAfterKill = "after it was terminated";
#else
inline constexpr std::string_view kKillSending = "sending SIGKILL";
inline constexpr std::string_view kAfterKill = "after SIGKILL";
#endif

}  // namespace korvel::platform
