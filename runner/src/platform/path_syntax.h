// How this system writes a path as text: its separators, the root of an
// absolute path, and the forms that name a volume. Text here is UTF-8, as
// util/path_text.h makes it.
#pragma once

#include <string>
#include <string_view>

namespace korvel::platform {

// Every character the system takes for a separator between two names: "/" on
// Linux; "/\\" on Windows, which takes both.
std::string_view path_separators();
bool is_path_separator(char c);

// The separator the system writes itself ('/' on Linux, '\\' on Windows).
char preferred_path_separator();

// How many leading bytes of the absolute path text `text`, its separators
// already the preferred one, are its root, the root's trailing separator
// included: "/" on Linux; on Windows "C:\" or "\\server\share\". Zero when it
// has none this system knows.
std::size_t path_root_length(std::string_view text);

// The text of an absolute path as the system would write it plainly: on
// Windows with the preferred separator throughout, without the "\\?\" (or
// "\\.\") prefix of the long-path form and with the drive letter in upper
// case (the file system ignores its case); on Linux as it is.
std::string plain_path_text(std::string text);

// Whether path text holds a volume of its own, or a stream of a file, that no
// folder name can hold: any ':' on Windows ("C:\x", "C:x", "a:b"); never on
// Linux, where ':' is a plain character of a name.
bool path_names_volume_or_stream(std::string_view text);

}  // namespace korvel::platform
