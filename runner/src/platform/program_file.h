// How the system names a program file and lets a running one be replaced.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace korvel::platform {

// What a program file's name must end in to be run as one: "" on Linux,
// ".exe" on Windows.
std::string_view program_file_suffix();

// Gives the running program file `exe` the second name `second`, so that a new
// file can take `exe`'s path. Linux keeps `exe` too (a hard link), so that the
// path never names nothing; Windows cannot replace a running image, but may
// rename it, so `exe` is free afterwards. Fails with the OS error's text (on
// Windows with "{exe} is in use by another program" first when a program
// holds it open without delete sharing).
Status give_running_program_second_name(const std::filesystem::path& exe,
                                        const std::filesystem::path& second);

// Removes the program file `file`; success when there is none. Fails with
// the system call's own error text; on Windows, where a file open in another
// program without delete sharing cannot be removed, that is said first
// ("{file} is in use by another program").
Status remove_program_file(const std::filesystem::path& file);

// Whether a process runs the program file `file` now (its image is that very
// file, whatever path reached it).
bool program_file_runs(const std::filesystem::path& file);

// Undoes give_running_program_second_name after the new file could not take
// `exe`'s path: the second name goes, and on Windows the file moves back.
void undo_running_program_second_name(const std::filesystem::path& exe,
                                      const std::filesystem::path& second);

}  // namespace korvel::platform
