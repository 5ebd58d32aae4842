// What the file lock's shared code (file_lock.cpp) asks of each system's half
// (file_lock_posix.cpp, file_lock_win.cpp): the system's calls on the open
// lock file, and nothing of FileLock's own bookkeeping. Internal to platform/.
#pragma once

#include "platform/native_file.h"
#include "util/result.h"

namespace korvel::platform::detail {

// Closes the file; a lock it holds goes with it.
void close_lock_file(NativeFile file);
// Waits until the whole file is locked exclusively.
Status lock_whole_file(NativeFile file);
// Locks the whole file if that can be done at once: false when another
// holder has it.
Result<bool> try_lock_whole_file(NativeFile file);
void unlock_whole_file(NativeFile file);

}  // namespace korvel::platform::detail
