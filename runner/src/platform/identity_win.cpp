#include <windows.h>

#include "platform/identity.h"

namespace korvel::platform {

// Windows has no root: an administrator's token is not what the callers ask
// about (a Linux home folder's owner).
bool running_as_root() { return false; }

long current_process_id() { return static_cast<long>(GetCurrentProcessId()); }

long current_user_id() { return -1; }

}  // namespace korvel::platform
