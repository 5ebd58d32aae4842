// Reading a whole text file that must be UTF-8.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace korvel::config::detail {

// The bare failure: the OS error ("No such file or directory (os error 2)"),
// "stream did not contain valid UTF-8", or, for a file (or a device such as
// /dev/zero) that holds more than `max_bytes`, "larger than {max_bytes} bytes"
// without reading past that bound.
Result<std::string> read_utf8_file(const std::filesystem::path& path,
                                   std::size_t max_bytes = static_cast<std::size_t>(-1));

// What ends the failure of a file that is text in another encoding: the fix
// is to save it again, not to make it afresh.
inline constexpr std::string_view kSaveAsUtf8 = "save it as UTF-8";

// `text` as read from `path`, when it is UTF-8. A file saved as UTF-16 (what
// PowerShell 5.1's `>` writes) fails with "{name} is saved as UTF-16; save it
// as UTF-8", any other with "{name} is not UTF-8: line L holds the byte 0xXX;
// save it as UTF-8" (the first such byte: a file in the ANSI code page, as
// PowerShell 5.1's Set-Content writes by default).
Result<std::string> utf8_text(const std::filesystem::path& path, std::string text);

// Largest configuration or credentials file read_user_file reads.
inline constexpr std::size_t kMaxUserFileBytes = 4 * 1024 * 1024;

// read_utf8_file for the files a user keeps (config.toml, the credentials
// files), which a link may turn into anything: one that is not a regular file
// once links are followed (a FIFO would hang every command, /dev/zero never
// ends) fails with "{path} is not a regular file" without being opened, and
// one larger than kMaxUserFileBytes with "larger than {} bytes".
Result<std::string> read_user_file(const std::filesystem::path& path);

}  // namespace korvel::config::detail
