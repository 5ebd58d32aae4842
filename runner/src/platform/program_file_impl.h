// What the program file's shared code (program_file.cpp) asks of each
// system's half. Internal to platform/.
#pragma once

#include <sys/types.h>

#include <vector>

namespace korvel::platform::detail {

// The ids of the processes that run now (those this user may look into at
// least).
std::vector<pid_t> running_process_ids();

}  // namespace korvel::platform::detail
