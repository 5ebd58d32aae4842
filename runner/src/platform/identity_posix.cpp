#include <unistd.h>

#include "platform/identity.h"

namespace korvel::platform {

bool running_as_root() { return ::geteuid() == 0; }

long current_process_id() { return static_cast<long>(::getpid()); }

long current_user_id() { return static_cast<long>(::getuid()); }

}  // namespace korvel::platform
