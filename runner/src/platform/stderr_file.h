// Standard error as a log file, for the rotation in util/log.h.
#pragma once

#include "util/log.h"

namespace korvel::platform {

// The operating system's answers to what the log rotation asks.
util::log::StderrFile stderr_file();

// For a daemon that nobody pointed at a log (a task the system starts at
// logon has no redirection): when standard error is neither a file nor a
// pipe, it is pointed at `path` (appended, created for the user alone) and
// a console that this process alone holds is let go. True when it was
// moved. On Linux the service backends give the daemon its log file, and
// nothing is moved.
bool stderr_to_log_file(const std::string& path);

}  // namespace korvel::platform
