// Who the current process runs as, for checks that depend on it.
#pragma once

namespace korvel::platform {

// True when the process's effective user is the superuser.
bool running_as_root();

// This process's id.
long current_process_id();

// The user's numeric id (Linux); -1 where users have none (Windows).
long current_user_id();

}  // namespace korvel::platform
