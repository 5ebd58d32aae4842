// The one crossing between text and file-system paths. Text in this program is
// UTF-8; a path's own form is the operating system's (bytes on Linux, UTF-16 on
// Windows, where `path(std::string)` would read the bytes in the ANSI code page
// and `native()` is wide). Every path made from configuration, arguments, the
// cloud or an agent, and every path written into text (JSON, TOML, a log line, a
// command line), goes through these two.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvel::util {

// A path from UTF-8 text. Ill-formed UTF-8 is kept as bytes on Linux (a file
// name may be any bytes there) and replaced on Windows, which has no such names.
std::filesystem::path path_from_utf8(std::string_view text);

// A path as UTF-8 text. On Linux the bytes as they are; on Windows an unpaired
// surrogate in a name becomes U+FFFD instead of an exception.
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace korvel::util
