// Reading what git writes, without running git: the lines of a command's
// output, and the small files of a git folder (a worktree's ".git" link, a
// "commondir"), which the sources of the git commands all look at.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/git.h"

namespace korvel::workspace {

// The lines of a command's output, without their line feeds.
std::vector<std::string_view> git_output_lines(std::string_view text);

// The first line of a small file, trimmed; none when it cannot be read.
std::optional<std::string> first_line(const std::filesystem::path& file);

// A path a git file names, taken from `base` when relative.
std::filesystem::path named_path(const std::filesystem::path& base, const std::string& text);

// The shared git folder of a place (shared_git_dir of its clone, or what a
// checked worktree's git folder names), resolved; none when there is none.
std::optional<std::filesystem::path> common_git_dir_of(const GitPlace& where);

}  // namespace korvel::workspace
