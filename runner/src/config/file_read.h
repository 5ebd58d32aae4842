// Reading a whole text file that must be UTF-8.
#pragma once

#include <filesystem>
#include <string>

#include "util/result.h"

namespace korvel::config::detail {

// The bare failure: the OS error ("No such file or directory (os error 2)"),
// "stream did not contain valid UTF-8", or, for a file (or a device such as
// /dev/zero) that holds more than `max_bytes`, "larger than {max_bytes} bytes"
// without reading past that bound.
Result<std::string> read_utf8_file(const std::filesystem::path& path,
                                   std::size_t max_bytes = static_cast<std::size_t>(-1));

}  // namespace korvel::config::detail
