// Where the approval policy's paths land: inside the checkout's work tree, or
// in a git folder whose contents (hooks, the configuration's programs) run
// later, unasked. Every answer reads the file system as it is now: links are
// followed, and on Windows each of the many spellings the system takes for
// one name is taken for that name.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace korvel::run {

// Whether `path` lies inside `root` (links resolved; for a path that does not
// exist yet, its nearest existing ancestor, with no ".." beyond it).
bool path_inside_workspace(const std::filesystem::path& root, const std::filesystem::path& path);

// Where a write to `path` lands: its canonical form when it exists, else the
// canonical form of its nearest existing ancestor (links followed) with the
// rest of the path after it. None when no ancestor can be read or
// canonicalised, or when the rest climbs with "..".
std::optional<std::filesystem::path> write_target(const std::filesystem::path& path);

// Whether a write to `path` would land in a git folder: the path or what it
// resolves to (links followed) has a ".git" component; it resolves into the
// git folder of the checkout at `root` or that repository's common folder (a
// linked worktree keeps both outside its tree); or into a folder below `root`
// that is laid out as a git folder once the write is done (git takes such a
// folder for a repository, and obeys its configuration, when it starts
// there), so that no write completes one unasked either. The layout is git's
// own rule: a HEAD, and "objects" and "refs" in the common folder its
// "commondir" file names (the folder itself without one); a folder shaped as
// a common folder counts for a write too, since any "commondir" may name it.
bool path_in_git_folder(const std::filesystem::path& root, const std::filesystem::path& path);

// Whether git started in `dir` works on the checkout at `root` and nothing
// else: `dir` exists inside `root`, and no folder between them is a
// repository of its own (holds a ".git", a folder or a "gitdir:" file, or is
// laid out as a git folder by the rule above, its common folder elsewhere
// included: git takes such a folder for a repository and obeys its
// configuration).
// A relative `dir` is taken from `root`.
bool inside_own_work_tree(const std::filesystem::path& root, const std::filesystem::path& dir);

// Whether one file name names the folder ".git" (on Windows: any letter case,
// trailing dots and blanks, a stream name, an 8.3 alias).
bool names_dot_git(std::string_view name);

// Whether a command word names a path through a ".git" folder
// ("x/.git/hooks", "--file=.git/config").
bool names_git_folder(std::string_view word);

}  // namespace korvel::run
