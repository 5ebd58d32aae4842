// Putting a run's branch into a checkout, and preparing the working directory
// of a runner without a pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "util/async/waker.h"
#include "util/result.h"

namespace korvel::workspace {

// Refuses empty names, a leading "-" or "+", ":" anywhere, and characters
// below 33 or from 127 to 159: "invalid work branch name: {quoted}".
Status validate_work_branch(std::string_view branch);

// validate_work_branch, then git's own ref-name rules (check-ref-format).
async::awaitable<Status> check_work_branch(std::string branch);

async::awaitable<Status> checkout_run_branch(std::filesystem::path worktree, std::string branch);

struct WorkingDirError {
  enum class Kind { NonEmptyNotGit, UnsupportedScheme, CloneFailed, Io };
  Kind kind;
  std::string detail;  // path, URL, clone error message or OS error text
  std::string text() const;
};

struct PreparedWorkingDir {
  enum class Kind { Plain, Existing, Cloned };
  Kind kind;
  std::filesystem::path path;
};

async::awaitable<std::variant<PreparedWorkingDir, WorkingDirError>> prepare_working_dir(
    std::filesystem::path working_dir, std::optional<std::string> repo_url);

bool is_supported_repo_url(std::string_view url);
bool dir_is_empty(const std::filesystem::path& dir);

}  // namespace korvel::workspace
