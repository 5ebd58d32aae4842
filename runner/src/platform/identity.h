// Who the current process runs as, for checks that depend on it.
#pragma once

namespace korvel::platform {

// True when the process's effective user is the superuser.
bool running_as_root();

}  // namespace korvel::platform
