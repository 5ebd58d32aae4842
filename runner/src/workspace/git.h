// Every git command the workspace code runs, and the small git operations the
// pool, the run branch preparation and the chat worktrees share. One header,
// its sources by concern: git.cpp runs git (the environment, origin's recorded
// URLs, the commit identity, refs and branches), git_read.cpp reads git's
// files without running it, git_clean.cpp cleans a desk by its mode,
// git_salvage.cpp keeps work no ref holds, and git_worktree.cpp makes, lists
// and removes the clone's worktrees under its lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/clean_mode.h"
#include "util/async/mutex.h"
#include "util/async/waker.h"
#include "util/result.h"
#include "util/uuid.h"

namespace korvel::workspace {

// The log target of git commands and of the worktrees they make.
inline constexpr std::string_view kGitLogTarget = "korvel::workspace::git";

// A path as UTF-8 text, for messages and git's arguments; bytes that are not
// UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& p);

using async::awaitable;

// How long one git command may run. A hung remote or a prompt that nobody can
// answer would otherwise hold the pool owner (and everything queued behind it)
// forever; ten minutes leaves room for a slow fetch of a large repository.
inline constexpr std::chrono::seconds kGitTimeLimit{600};

// A desk or chat worktree found to be a linked worktree of its clone
// (check_worktree_of). git run through it is told the worktree's own git
// folder and work tree, so nothing an agent put in the folder (a ".git" file
// naming another repository) can point git anywhere else.
struct CheckedWorktree {
  std::filesystem::path path;     // the worktree folder
  std::filesystem::path git_dir;  // the clone's "<git folder>/worktrees/<name>"
  // The clone's shared git folder, as its pool recorded it (never as the
  // worktree's "commondir" file names it): git run through the worktree is
  // told it.
  std::filesystem::path common_dir{};
};

// Whether `dir` is a linked worktree of the clone at `canonical`, read without
// git: a folder (not a link) whose ".git" file names a folder in the clone's
// "worktrees" folder, which names `dir` back and whose "commondir" names the
// clone's shared git folder. Blocking; a few small reads.
// Error: "{dir} is not a worktree of {canonical}: {why}".
Result<CheckedWorktree> check_worktree_of(const std::filesystem::path& canonical,
                                          const std::filesystem::path& dir);

// Where a git command runs. A plain folder: git never looks above it for a
// repository (GIT_CEILING_DIRECTORIES is the folder's parent), so a folder
// that lost its ".git" is no repository rather than part of whatever
// repository encloses it (a home folder kept in git). A checked worktree:
// GIT_DIR and GIT_WORK_TREE too.
class GitPlace {
 public:
  GitPlace(std::filesystem::path dir) : dir_(std::move(dir)) {}  // NOLINT: implicit by design
  GitPlace(const CheckedWorktree& worktree)                      // NOLINT: implicit by design
      : dir_(worktree.path), git_dir_(worktree.git_dir), common_dir_(worktree.common_dir) {}

  const std::filesystem::path& dir() const { return dir_; }
  const std::optional<std::filesystem::path>& git_dir() const { return git_dir_; }
  // Set with git_dir: the clone's shared git folder.
  const std::filesystem::path& common_dir() const { return common_dir_; }

 private:
  std::filesystem::path dir_;
  std::optional<std::filesystem::path> git_dir_;
  std::filesystem::path common_dir_;
};

// Runs git in `where` with `args` (no shell). Standard input is /dev/null,
// GIT_TERMINAL_PROMPT=0, own process group, bounded by kGitTimeLimit, never
// climbing out of the folder (GitPlace). git is killed when the daemon dies (a
// parent death signal), so no git outlives it holding a repository's lock
// files.
// Success: trimmed standard output. Non-zero exit: "git [args] failed: stderr".
awaitable<Result<std::string>> run_git(GitPlace where, std::vector<std::string> args);

// The git folder a clone and all its worktrees share (its configuration,
// objects and refs), resolved; read without git.
Result<std::filesystem::path> shared_git_dir(const std::filesystem::path& canonical);

// Records origin's URLs as the clone's configuration names them now, for the
// daemon's pushes and fetches in the clone and its worktrees (run_git names
// the recorded URL wherever a push, fetch or ls-remote names "origin", and
// refuses one that the repository's own configuration would rewrite). The
// pool calls it when it starts; a clone no pool recorded is recorded at its
// first push or fetch. A later call keeps the first record (and logs a
// change). One git command.
awaitable<Status> record_origin(std::filesystem::path canonical);

// How origin's URLs in the configuration `where` sees differ from the recorded
// ones, as a sentence for the run's history; none when they do not (or
// nothing is recorded). One git command.
awaitable<std::optional<std::string>> origin_change_of(GitPlace where);

// The identity the product's own commits (salvage, chat persistence) carry
// when the repository's configuration names none.
inline constexpr std::string_view kCommitterName = "korvel";
inline constexpr std::string_view kCommitterEmail = "korvel@localhost";

// "-c user.name=korvel" and "-c user.email=korvel@localhost", each only when
// git's configuration as `where` sees it lacks that setting: a commit of ours
// never fails for want of an identity, and never hides the user's own. One
// git command.
awaitable<std::vector<std::string>> commit_identity_args(GitPlace where);

awaitable<bool> git_ref_exists(GitPlace where, std::string ref);
// None on a detached head.
awaitable<Result<std::optional<std::string>>> git_current_branch(GitPlace where);
awaitable<Status> git_detach_head(GitPlace where);
awaitable<Status> clean_worktree(GitPlace where, config::CleanMode mode,
                                 std::vector<std::string> keep_paths);
// clean_worktree and git_detach_head in two commands instead of three: a
// forced checkout of the head detached discards the changes to tracked files
// and the merge state as the hard reset does, then the clean of the mode runs.
// Errors: "git checkout -f --detach" over git's, or the clean's as in
// clean_worktree.
awaitable<Status> scrub_and_park(GitPlace where, config::CleanMode mode,
                                 std::vector<std::string> keep_paths);

// "korvel/salvage/<holder>".
std::string salvage_branch_name(const util::Uuid& holder);

// The first of `base`, `base-2`, `base-3`, ... that names neither a local
// branch nor a branch of origin known in `dir` (nor the folder of one).
awaitable<Result<std::string>> unused_branch_name(GitPlace where, std::string base);

// Full names of the local branches, tags and remote branches whose history
// holds `commit`.
awaitable<Result<std::vector<std::string>>> refs_containing(GitPlace where, std::string commit);

// Keeps `commit` reachable when no ref but `except` (a full ref name, or
// empty) holds it: the holder's salvage branch, or the first unused variant of
// its name, is made at the commit and pushed (a refused push is logged and
// keeps the branch). Returns the branch made; none when a ref already held it.
awaitable<Result<std::optional<std::string>>> keep_unreferenced_commit(util::Uuid holder,
                                                                       GitPlace where,
                                                                       std::string commit,
                                                                       std::string except = {});

// keep_unreferenced_commit of the worktree's HEAD: what a run committed on a
// detached head survives the next move of that head. No git command while the
// head is on a branch (read from the worktree's HEAD file); one when a ref
// holds the detached head's commit.
awaitable<Result<std::optional<std::string>>> keep_unreferenced_head(util::Uuid holder,
                                                                     GitPlace where);

// Where a salvage may put a holder's work. The daemon pushes only the
// holder's own branch (a run's from its lease, a chat session's) or a branch
// of its own: a head that names any other branch (an agent's checkout of
// `release`, or HEAD pointed at `main` with symbolic-ref) is salvaged as a
// detached head is, onto `fallback`.
struct SalvageTarget {
  util::Uuid holder;
  // The end of the commit message "wip(korvel): salvaged working state from ".
  std::string label;
  // The holder's own branch; none when it has none (a desk leased without a
  // branch, one adopted without a lock file).
  std::optional<std::string> own_branch;
  // Also the holder's: every branch under this prefix ("chat/<runner>/" for
  // a chat session's leftovers). Empty: none.
  std::string own_prefix;
  // Where the work goes otherwise; empty: the holder's salvage branch. An
  // earlier branch of that name at or behind the head is reused, else the
  // first unused variant is made.
  std::string fallback;
  // The full commit message instead of the salvage's.
  std::string message;
  // The warning a refused push logs.
  std::string_view push_failed = "salvage push failed; WIP commit kept locally";
};

// The holder's salvage target on its own branch (none: every head goes to
// the salvage branch).
SalvageTarget salvage_target(util::Uuid holder, std::string label,
                             std::optional<std::string> own_branch = std::nullopt);

// What salvage_work committed: the commit (none when it could not be read
// back), the branch it is on, and why the push to origin failed when it did
// (the commit is then only in the local repository).
struct SalvagedWork {
  std::optional<std::string> sha;
  std::string branch;
  std::optional<Error> push_error;
  // origin's URLs in the repository's configuration when they are not the
  // recorded ones the push went to (origin_change_of).
  std::optional<std::string> origin_change;
  // The branch the head named when it was not the holder's: the work went to
  // `branch` instead, and that branch was left as it was.
  std::optional<std::string> moved_from;
};

// Commits uncommitted work on the target's branch and pushes it to origin's
// recorded URL; a failed push is logged and keeps the commit. A desk or chat
// worktree is given checked (check_worktree_of): its files go into no other
// repository. None when there was nothing to keep (or nothing the outer
// repository could commit: changes inside a submodule stay in the
// submodule's files). A caller that holds a pool goes through return_work
// (work_return.h), which puts the clone's configuration back first.
awaitable<Result<std::optional<SalvagedWork>>> salvage_work(GitPlace where, SalvageTarget target);

// salvage_work's commit id.
awaitable<Result<std::optional<std::string>>> salvage_worktree(GitPlace where,
                                                               SalvageTarget target);

// "git add -A" of the work tree's top, the submodules' paths left out: git
// would compare their files under their own configurations. One git command
// to list them, one to stage.
awaitable<Status> stage_all(GitPlace where);

// What push_branch did: the local branch's commit (none when there is no
// such branch, and nothing was pushed), and whether origin lacked it, so
// that the push is what put it there.
struct BranchPush {
  std::optional<std::string> sha;
  bool brought = false;
};

// Pushes the local branch `branch` to origin's branch of that name (a
// fast-forward only; nothing when origin has it all): what a run committed on
// its branch is that run's, on origin, before the next run on the branch
// starts from it. Errors: git's (a push refused or diverged).
awaitable<Result<BranchPush>> push_branch(GitPlace where, std::string branch);

// Serialises, within this process, the commands that write a repository's
// shared files (.git/worktrees, .git/config): the pool owner's and the chat
// sessions' commands on one canonical clone run at the same time, and git
// fails outright when it finds another command holding one of its lock files.
// Keyed by the clone's canonical path; not re-entrant.
// Makes git ignore `pattern` in the checkout at `dir` (and every worktree of
// its repository) through the repository's own info/exclude, never through a
// tracked file: what we keep in the checkout is then never the user's change
// and never reaches a commit. Nothing when the line is there already.
awaitable<Status> exclude_in_repository(GitPlace where, std::string pattern);

awaitable<async::MutexGuard<void>> lock_repository(std::filesystem::path canonical);

// Runs under lock_repository(canonical). The worktree is detached, so git
// writes no branch configuration for it (and refuses --no-track with --detach).
awaitable<Status> git_worktree_add(std::filesystem::path canonical, std::filesystem::path path);
// Both run under lock_repository(canonical).
awaitable<Status> git_worktree_prune(std::filesystem::path canonical);
awaitable<Status> git_worktree_remove(std::filesystem::path canonical, std::filesystem::path path,
                                      bool force);
// Branch name -> worktree path, over the repository and all its worktrees.
using BranchMap = std::map<std::string, std::string>;
awaitable<Result<BranchMap>> worktree_branch_map(GitPlace where);
// Parses `git worktree list --porcelain` output.
std::map<std::string, std::string> parse_worktree_list(std::string_view porcelain);

bool is_git_checkout(const std::filesystem::path& dir);
// A folder (not a symbolic link) whose ".git" is a file, as in every linked
// worktree. A ".git" folder is a clone of its own.
bool is_linked_worktree(const std::filesystem::path& dir);
// The git folder of a checkout, read without git: the folder a linked
// worktree's ".git" file names, else "<dir>/.git"; none when that file does not
// name one.
std::optional<std::filesystem::path> worktree_git_dir(const std::filesystem::path& dir);

// The worktree paths of `git worktree list --porcelain` output, as listed.
std::vector<std::string> parse_worktree_paths(std::string_view porcelain);
// Whether `dir` is one of the worktrees (not the main checkout) that `canonical`
// lists, comparing resolved paths. One git command.
awaitable<Result<bool>> is_worktree_of(std::filesystem::path canonical, std::filesystem::path dir);
// The resolved form of a path for comparisons; the normalised path itself when
// it cannot be resolved.
std::filesystem::path comparable_path(const std::filesystem::path& p);

// The argument vector of the allowlist clean; an error for a rejected pattern.
Result<std::vector<std::string>> allowlist_clean_args(const std::vector<std::string>& keep_paths);

}  // namespace korvel::workspace
