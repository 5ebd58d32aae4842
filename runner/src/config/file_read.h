// Reading a whole text file that must be UTF-8.
#pragma once

#include <filesystem>
#include <string>

#include "util/result.h"

namespace korvel::config::detail {

// The bare failure: the OS error ("No such file or directory (os error 2)"), or
// "stream did not contain valid UTF-8".
Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace korvel::config::detail
