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
// Errors: `program "x" not found on PATH`, or `cannot run "/p/x": <os error>`.
Result<std::string> find_program(std::string_view name, std::optional<std::string_view> path_value);

}  // namespace korvel::platform
