// Finding the file a program name refers to, the way a shell would, with a
// clear error when there is none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace korvel::platform {

// A name containing "/" is a path: it is made absolute against the current
// working directory and must be an executable regular file. A bare name is
// searched in the folders of `path_value` (":"-separated; when absent, the
// system default "/bin:/usr/bin"); empty entries are skipped, so a program is
// never picked up from the working directory by accident. The first executable
// regular file wins.
//
// On Windows a name holding "\\", "/" or a drive's ":" is a path; PATH is
// ";"-separated (double quotes around an entry dropped, no default when
// absent), and a file is any regular file. A name is tried as it is when it has
// an extension, then with each extension of `extensions` (PATHEXT's value;
// ".COM;.EXE;.BAT;.CMD" when absent or empty) appended; a path without an
// extension the same way. Linux ignores `extensions`.
//
// Errors: `program "x" not found on PATH`, or `cannot run "/p/x": <os error>`.
Result<std::string> find_program(std::string_view name, std::optional<std::string_view> path_value,
                                 std::optional<std::string_view> extensions = std::nullopt);

}  // namespace korvel::platform
