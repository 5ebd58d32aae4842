// Folders that should be worktrees but are not (an agent removed ".git", a
// crash cut a removal short) may still hold a user's files. They are moved
// aside, never deleted.
#pragma once

#include <filesystem>

#include "util/result.h"

namespace korvel::workspace {

// "<pool folder>.quarantine", beside the pool folder.
std::filesystem::path pool_quarantine_dir(const std::filesystem::path& pool_dir);

// Moves `folder` (a symbolic link is moved itself, not its target) into
// `quarantine_dir`, created when missing, as its own name followed by "-" and
// the UTC time ("wt-3-20261215T210501Z"), with "-2", "-3", ... when that is
// taken. Returns the new path. Nothing is deleted, also on failure.
Result<std::filesystem::path> move_to_quarantine(const std::filesystem::path& folder,
                                                 const std::filesystem::path& quarantine_dir);

}  // namespace korvel::workspace
