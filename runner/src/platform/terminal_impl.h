// What the terminal's shared code (terminal.cpp) asks of each system's half
// (terminal_posix.cpp, terminal_win.cpp): the system's calls, and nothing of
// the frame the two share (the crash path's once, standard error's keeping
// and giving back, the write loop, the wait handles' ownership). Internal to
// platform/.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/terminal.h"
#include "util/result.h"

namespace korvel::platform::detail {

// Keeps the bytes that put the display modes back and the descriptor to
// write them to, for the crash path.
void keep_crash_restore(int out_fd, std::string_view restore_bytes);
// Installs the crash path's handlers; called once per process.
void install_terminal_crash_path();
// What the crash path puts back, the display bytes then the input mode; on
// Linux only async-signal-safe calls. The handlers call
// run_terminal_crash_restore, which then puts standard error back.
void restore_terminal_display_and_mode();

// One write of the front of `bytes`: how many bytes the terminal took (0 for
// a write to try again), or its error.
Result<std::size_t> write_some(int fd, std::string_view bytes);

// A descriptor of `path` opened for appending (created for this user alone).
Result<int> open_stderr_file(const std::string& path);
// A descriptor of standard error as it is now, kept to be put back.
Result<int> duplicate_stderr();
// Standard error (descriptor 2 and, on Windows, the process's handle) made
// `fd`: with the system's error, and without a word (safe from the crash
// path).
Status redirect_stderr_to(int fd);
void point_stderr_at(int fd);
void close_descriptor(int fd);

void close_wait_handle(WaitHandle handle);

}  // namespace korvel::platform::detail
