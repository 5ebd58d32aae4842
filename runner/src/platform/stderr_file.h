// Standard error as a log file, for the rotation in util/log.h.
#pragma once

#include "util/log.h"

namespace korvel::platform {

// The operating system's answers to what the log rotation asks.
util::log::StderrFile stderr_file();

}  // namespace korvel::platform
