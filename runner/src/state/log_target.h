// The log target of the daemon core's supervisor and of what it runs (runner
// loops, chat sessions, the run and chat posts): one name, so a `KORVEL_LOG`
// directive for it catches them all.
#pragma once

#include <string_view>

namespace korvel::state {

inline constexpr std::string_view kSupervisorLogTarget = "korvel::daemon::supervisor";

}  // namespace korvel::state
