// Which names this system takes for one file: how it compares file names, the
// spellings it accepts for the git folder's, and the name it keeps for what
// exists.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::platform {

// The UTF-8 text of a path in the form in which two paths the system takes
// for one compare equal byte for byte: as it is on Linux; upper case on
// Windows, whose file systems ignore letter case (the text ends at the first
// ill-formed byte there).
std::string comparable_path_text(std::string text);

// Whether the system takes the single file name `name` for ".git". Linux
// takes that spelling alone. Windows takes many spellings of one name: any
// letter case; trailing dots and blanks dropped (".git.", ".git "); a stream
// of the folder named after a colon (".git::$INDEX_ALLOCATION" is the folder
// itself); and a short 8.3 alias ("GIT~1", which may also be some other
// folder's).
bool file_name_is_dot_git(std::string_view name);

// What the existing name at `path`, whose parent folder is already in the
// system's own form, stands for: itself; when it is a symbolic link, its
// target resolved; none when nothing is there (a dangling link included). On
// Windows the system's final path of it (links followed, letter case as
// stored, in its "\\?\" form). Linux asks about a name that is no link once.
std::optional<std::filesystem::path> resolve_existing_name(const std::filesystem::path& path);

}  // namespace korvel::platform
