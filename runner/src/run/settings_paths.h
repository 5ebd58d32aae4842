// The files in a checkout whose contents make a program run commands later,
// outside the approval policy: the project settings that the agent programs
// load from the folder they work in (hooks, MCP servers, the agent command
// itself, permission rules), and the files a shell runs or loads on entering
// a folder. A write to one is asked, as a write into the git folder is, so
// that nothing an agent writes makes a command run unasked. Reading them is
// never refused: what the user committed there keeps working.
//
// The names are kept here and nowhere else; every file-change verdict and
// every command word the policy looks at goes through this list.
#pragma once

#include <filesystem>
#include <string_view>

namespace korvel::run {

// Whether one file name is one of those files or folders (on Windows also in
// the other spellings the system takes for the name: any letter case,
// trailing dots and blanks, a stream after a colon).
bool names_settings_file(std::string_view name);

// Whether any component of `path` is such a name.
bool path_names_settings(const std::filesystem::path& path);

// Whether a command word names a path through such a file or folder
// ("x/.claude/settings.json", "--file=.envrc").
bool word_names_settings(std::string_view word);

// Whether a write to `path` would change such a file: by the path as given
// (below `root` when it lies there), or by where it lands once its links are
// followed.
bool path_in_settings(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace korvel::run
