// How a log names the kill of a process that outlived its grace: by the
// system's own signal on Linux; Windows has none, and says what it does.
#pragma once

#include <string>

namespace korvel::testing {

#ifdef _WIN32
inline const std::string kKillSending = "terminating it";
inline const std::string kAfterKill = "after it was terminated";
#else
inline const std::string kKillSending = "sending SIGKILL";
inline const std::string kAfterKill = "after SIGKILL";
#endif

}  // namespace korvel::testing
