// Putting a run's branch into a checkout, and preparing the working directory
// of a runner without a pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "util/async/waker.h"
#include "util/result.h"
#include "util/uuid.h"
#include "workspace/git.h"

namespace korvel::workspace {

// Refuses empty names, a leading "-" or "+", ":" anywhere, and characters
// below 33 or from 127 to 159: "invalid work branch name: {quoted}".
Status validate_work_branch(std::string_view branch);

// validate_work_branch, then git's own ref-name rules for a branch (as
// `git check-ref-format --branch` applies them).
Status check_branch_ref_format(std::string_view branch);
// Both checks; runs no git, so it needs no working directory.
async::awaitable<Status> check_work_branch(std::string branch);

// What a checkout of a run's branch reads before it changes anything: the
// repository's branch listing (when asked for), the fetch of origin's branch
// into refs/remotes/origin/<branch>, and the tips of the local branch and of
// the fetched one. None of these changes the checkout, so they run at once.
struct BranchFetch {
  std::optional<Result<BranchMap>> worktrees;
  Status fetched;
  Result<std::optional<std::string>> local_tip{std::optional<std::string>{}};
  std::optional<std::string> remote_tip;
};
// `worktree` is the checkout the branch goes into; `list` adds the listing.
async::awaitable<BranchFetch> fetch_run_branch(std::filesystem::path worktree, std::string branch,
                                               bool list);

// What a caller of checkout_run_branch may add.
struct BranchCheckoutOptions {
  // Whose salvage branch keeps a local tip that a reset to origin would drop
  // (only when no other ref holds it); a fresh id when none is given.
  std::optional<util::Uuid> keeper;
  // The branch listing of the repository, when the caller has just made it
  // (the pool has, to see whether the branch is held elsewhere).
  const BranchMap* worktrees = nullptr;
  // fetch_run_branch's reads for this worktree and branch, when the caller has
  // just made them under the repository lock it still holds.
  const BranchFetch* fetched = nullptr;
};

// Fetches the branch and checks it out: the local branch as it is when it is
// at or ahead of origin's, else origin's tip. A local tip that the reset
// would drop is first kept on a salvage branch (keep_unreferenced_commit).
async::awaitable<Status> checkout_run_branch(std::filesystem::path worktree, std::string branch,
                                             BranchCheckoutOptions options = {});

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
