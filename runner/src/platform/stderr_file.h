// Standard error as a log file, for the rotation in util/log.h.
#pragma once

#include "util/log.h"

namespace korvel::platform {

// The operating system's answers to what the log rotation asks.
util::log::StderrFile stderr_file();

// For a daemon that nobody pointed at a log (a task the system starts at
// logon has no redirection): when there is no standard error, or it is a
// console this process alone holds, it is pointed at `path` (appended,
// created for the user alone), and only then is such a console let go. A
// console shared with another process (the shell the daemon was started
// from), a file, a pipe or a device stays the log, as on Linux. True when it
// was moved; when `path` cannot be opened nothing changes. On Linux the
// service backends give the daemon its log file, and nothing is moved.
bool stderr_to_log_file(const std::string& path);

}  // namespace korvel::platform
