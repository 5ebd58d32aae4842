// The git folder a checkout shares with every worktree of its repository,
// read without git. Two work dirs whose checkouts share it share one
// configuration, one exclude and attributes file and one set of refs: an
// agent of either pool writes what the other's desks obey.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/result.h"

namespace korvel::config {

// "<checkout>/.git" when that is a folder; for a linked worktree (".git" a
// file naming its own git folder) the folder that git folder's "commondir"
// names, or the git folder itself without one. Paths as the files name them
// (relative ones taken from the file's folder), not resolved.
// Errors: "the clone has no .git", "the clone's .git names nothing".
Result<std::filesystem::path> checkout_shared_git_folder(const std::filesystem::path& checkout);

// The first line of a small file git wrote, trimmed; none when it cannot be read.
std::optional<std::string> git_file_first_line(const std::filesystem::path& file);
// A path a git file names, taken from `base` when relative.
std::filesystem::path git_file_named_path(const std::filesystem::path& base,
                                          const std::string& text);

}  // namespace korvel::config
