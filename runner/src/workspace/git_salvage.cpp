// Salvage: what a desk or chat worktree holds that no ref keeps (uncommitted
// work, a commit on a detached head) is committed on a branch and pushed to
// origin before the folder is cleaned or removed.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "util/async/co_try.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/text.h"
#include "workspace/git.h"
#include "workspace/git_read.h"

namespace korvel::workspace {
namespace {

namespace log = util::log;

}  // namespace

std::string salvage_branch_name(const util::Uuid& holder) {
  return "korvel/salvage/" + holder.to_string();
}

awaitable<Result<std::string>> unused_branch_name(GitPlace dir, std::string base) {
  // A literal pattern also matches names below "<base>/", which would block
  // "<base>" itself; the glob matches the numbered variants.
  std::vector<std::string> args{"for-each-ref",
                                "--format=%(refname)",
                                "refs/heads/" + base,
                                "refs/heads/" + base + "-*",
                                "refs/remotes/origin/" + base,
                                "refs/remotes/origin/" + base + "-*"};
  CO_TRY_ASSIGN(std::string out, co_await run_git(std::move(dir), std::move(args)));
  std::set<std::string> taken;
  for (std::string_view line : git_output_lines(out)) {
    for (std::string_view prefix : {"refs/heads/", "refs/remotes/origin/"}) {
      if (line.starts_with(prefix)) taken.emplace(line.substr(prefix.size()));
    }
  }
  auto is_taken = [&taken](const std::string& name) {
    auto it = taken.lower_bound(name);
    return it != taken.end() && (*it == name || it->starts_with(name + "/"));
  };
  for (unsigned n = 1;; ++n) {
    std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
    if (!is_taken(candidate)) co_return candidate;
  }
}

awaitable<Result<std::vector<std::string>>> refs_containing(GitPlace dir, std::string commit) {
  std::vector<std::string> args{"for-each-ref", "--format=%(refname)", "--contains",  commit,
                                "refs/heads",   "refs/tags",           "refs/remotes"};
  CO_TRY_ASSIGN(std::string out, co_await run_git(std::move(dir), std::move(args)));
  std::vector<std::string> refs;
  for (std::string_view line : git_output_lines(out)) {
    if (!line.empty()) refs.emplace_back(line);
  }
  co_return refs;
}

namespace {

// Puts `commit` on a branch of its own and pushes that branch.
awaitable<Result<std::optional<std::string>>> keep_commit(util::Uuid holder, GitPlace dir,
                                                          std::string commit) {
  CO_TRY_ASSIGN(std::string branch, co_await unused_branch_name(dir, salvage_branch_name(holder)));
  {
    std::vector<std::string> args{"branch", "--no-track", branch, commit};
    auto made = co_await run_git(dir, std::move(args));
    if (!made.ok()) {
      co_return Err(std::move(made).error().context(fmt::format("git branch {} (keep)", branch)));
    }
  }
  log::warn(kGitLogTarget, "kept a commit that no branch held",
            {{"branch", branch}, {"sha", commit}});
  std::vector<std::string> args{"push", "origin", commit + ":refs/heads/" + branch};
  auto pushed = co_await run_git(dir, std::move(args));
  if (!pushed.ok()) {
    log::warn(kGitLogTarget, "salvage push failed; WIP commit kept locally",
              {{"branch", branch}, {"error", pushed.error()}});
  }
  co_return std::optional<std::string>{std::move(branch)};
}

// The branch a detached salvage commits on: the holder's salvage branch, made
// now, or reused when an earlier salvage that failed after making it left it
// at (or behind) the head; else the first unused variant of its name.
awaitable<Result<std::string>> claim_salvage_branch(GitPlace dir, std::string base) {
  std::string target = base;
  if (co_await git_ref_exists(dir, "refs/heads/" + base)) {
    std::vector<std::string> ancestor{"merge-base", "--is-ancestor", "refs/heads/" + base, "HEAD"};
    if ((co_await run_git(dir, std::move(ancestor))).ok()) {
      // Moves the branch to the head without touching the working tree; its
      // old tip is in the head's history, so nothing is dropped.
      std::vector<std::string> args{"checkout", "-q", "-B", base};
      if ((co_await run_git(dir, std::move(args))).ok()) co_return base;
    }
    CO_TRY_ASSIGN(target, co_await unused_branch_name(dir, base));
  }
  std::vector<std::string> args{"checkout", "-b", target};
  auto r = co_await run_git(dir, std::move(args));
  if (!r.ok()) {
    co_return Err(
        std::move(r).error().context(fmt::format("git checkout -b {} (salvage)", target)));
  }
  co_return target;
}

// True when the worktree's HEAD file names a branch ("ref: refs/heads/..."),
// read without git; false when it is detached or cannot be read.
bool head_on_branch(const GitPlace& where) {
  auto git_dir = where.git_dir() ? where.git_dir() : worktree_git_dir(where.dir());
  if (!git_dir) return false;
  std::ifstream head(*git_dir / "HEAD");
  std::string text;
  if (!std::getline(head, text)) return false;
  return text.starts_with("ref: refs/heads/");
}

}  // namespace

awaitable<Result<std::optional<std::string>>> keep_unreferenced_commit(util::Uuid holder,
                                                                       GitPlace dir,
                                                                       std::string commit,
                                                                       std::string except) {
  using Out = std::optional<std::string>;
  CO_TRY_ASSIGN(auto refs, co_await refs_containing(dir, commit));
  for (const auto& ref : refs) {
    if (ref != except) co_return Out{};
  }
  co_return co_await keep_commit(holder, std::move(dir), std::move(commit));
}

awaitable<Result<std::optional<std::string>>> keep_unreferenced_head(util::Uuid holder,
                                                                     GitPlace dir) {
  using Out = std::optional<std::string>;
  // The branch holds the head's commit.
  if (head_on_branch(dir)) co_return Out{};
  {
    std::vector<std::string> args{"for-each-ref", "--count=1",   "--format=%(refname)",
                                  "--contains",   "HEAD",        "refs/heads",
                                  "refs/tags",    "refs/remotes"};
    CO_TRY_ASSIGN(std::string held, co_await run_git(dir, std::move(args)));
    if (!held.empty()) co_return Out{};
  }
  std::vector<std::string> args{"rev-parse", "--verify", "HEAD^{commit}"};
  CO_TRY_ASSIGN(std::string commit, co_await run_git(dir, std::move(args)));
  co_return co_await keep_commit(holder, std::move(dir), std::move(commit));
}

awaitable<Status> stage_all(GitPlace dir) {
  // "git add -A" compares a submodule's files by a git it starts in the
  // submodule, under the submodule's own configuration (a filter of its
  // own), which no scan of ours reads: the submodules' paths are left out.
  // What was committed inside one stays in the submodule.
  std::vector<std::string> args{"ls-files", "--stage", "-z"};
  CO_TRY_ASSIGN(std::string listed, co_await run_git(dir, std::move(args)));
  std::vector<std::string> add{"add", "-A", "--", "."};
  std::size_t start = 0;
  while (start < listed.size()) {
    std::size_t end = listed.find('\0', start);
    if (end == std::string::npos) end = listed.size();
    std::string_view entry = std::string_view(listed).substr(start, end - start);
    const std::size_t tab = entry.find('\t');
    if (entry.starts_with("160000 ") && tab != std::string_view::npos) {
      add.push_back(":(exclude,literal)" + std::string(entry.substr(tab + 1)));
    }
    start = end + 1;
  }
  auto r = co_await run_git(std::move(dir), std::move(add));
  if (!r.ok()) co_return Err(std::move(r).error());
  co_return ok_status();
}

SalvageTarget salvage_target(util::Uuid holder, std::string label,
                             std::optional<std::string> own_branch) {
  SalvageTarget target;
  target.holder = holder;
  target.label = std::move(label);
  if (own_branch && !own_branch->empty()) target.own_branch = std::move(own_branch);
  return target;
}

namespace {

bool is_own_branch(const SalvageTarget& target, const std::string& branch) {
  if (target.own_branch && branch == *target.own_branch) return true;
  return !target.own_prefix.empty() && branch.size() > target.own_prefix.size() &&
         branch.starts_with(target.own_prefix);
}

// The first path git quoted ('…') in a message; none when it quoted none.
std::optional<std::string> quoted_path(std::string_view message) {
  const std::size_t open = message.find('\'');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = message.find('\'', open + 1);
  if (close == std::string_view::npos || close == open + 1) return std::nullopt;
  return std::string(message.substr(open + 1, close - open - 1));
}

// Why staging failed when git names a file it could not stage (an encoding
// or filter its attributes ask for): the attribute files that set the
// attributes git gives that file, so that the failure names the file to
// change rather than only the file that could not be staged. None when git
// named no file, or no attribute file sets one of its attributes.
awaitable<std::optional<std::string>> attributes_source(const GitPlace& dir,
                                                        std::string_view message) {
  const std::optional<std::string> path = quoted_path(message);
  if (!path) co_return std::nullopt;
  std::vector<std::string> args{"check-attr", "-a", "--", *path};
  auto listed = co_await run_git(dir, std::move(args));
  if (!listed.ok()) co_return std::nullopt;
  // "<path>: <attribute>: <value>" lines.
  std::vector<std::string> attributes;
  std::string given;
  for (std::string_view line : git_output_lines(*listed)) {
    const std::size_t first = line.find(": ");
    if (first == std::string_view::npos) continue;
    const std::string_view rest = line.substr(first + 2);
    const std::size_t second = rest.find(": ");
    if (second == std::string_view::npos) continue;
    attributes.emplace_back(rest.substr(0, second));
    given += fmt::format("{}{}={}", given.empty() ? "" : ", ", rest.substr(0, second),
                         rest.substr(second + 2));
  }
  if (attributes.empty()) co_return std::nullopt;
  // The files git reads them from: each folder's .gitattributes on the way
  // to the file, and the shared folder's info/attributes.
  std::vector<std::filesystem::path> candidates;
  std::filesystem::path folder = dir.dir();
  candidates.push_back(folder / ".gitattributes");
  for (const auto& part : util::path_from_utf8(*path).parent_path()) {
    folder /= part;
    candidates.push_back(folder / ".gitattributes");
  }
  if (auto common = common_git_dir_of(dir)) candidates.push_back(*common / "info" / "attributes");
  std::string sources;
  for (const std::filesystem::path& file : candidates) {
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const bool sets =
        std::any_of(attributes.begin(), attributes.end(),
                    [&text](const std::string& a) { return text.find(a) != std::string::npos; });
    if (sets) sources += (sources.empty() ? "" : ", ") + util::quoted(path_text(file));
  }
  if (sources.empty()) co_return std::nullopt;
  co_return fmt::format("the attributes git gives {} ({}) come from {}", util::quoted(*path), given,
                        sources);
}

}  // namespace

awaitable<Result<std::optional<SalvagedWork>>> salvage_work(GitPlace dir, SalvageTarget target) {
  using Out = std::optional<SalvagedWork>;
  std::vector<std::string> status_args{"status", "--porcelain"};
  CO_TRY_ASSIGN(std::string status, co_await run_git(dir, std::move(status_args)));
  if (util::trim(status).empty()) co_return Out{};
  CO_TRY_ASSIGN(std::optional<std::string> current, co_await git_current_branch(dir));
  if (Status staged = co_await stage_all(dir); !staged.ok()) {
    std::string what = "git add -A (salvage)";
    if (auto source = co_await attributes_source(dir, staged.error().message())) {
      what += "; " + *source;
    }
    co_return Err(Error(staged.error()).context(std::move(what)));
  }
  {
    // A change git reports but cannot stage (edits inside a submodule that
    // were not committed there) leaves nothing to commit: no branch is made
    // for it, and the submodule keeps its own files.
    std::vector<std::string> args{"diff", "--cached", "--quiet", "--no-ext-diff", "--no-textconv"};
    if ((co_await run_git(dir, std::move(args))).ok()) {
      log::info(kGitLogTarget, "nothing to commit beside changes inside submodules; kept in place",
                {{"path", path_text(dir.dir())}});
      co_return Out{};
    }
  }
  SalvagedWork work;
  const std::string_view push_failed = target.push_failed;
  std::string base = target.fallback.empty() ? salvage_branch_name(target.holder) : target.fallback;
  if (current && (is_own_branch(target, *current) || *current == base)) {
    work.branch = *current;
  } else {
    // A head on a branch that is not the holder's (the user's `main`, a
    // `release`) is no place the daemon pushes to: the work goes to a
    // branch of the daemon's, made at the head, and that branch keeps its
    // tip. The index and the files go along unchanged.
    CO_TRY_ASSIGN(work.branch, co_await claim_salvage_branch(dir, std::move(base)));
    if (current) {
      work.moved_from = *current;
      log::warn(kGitLogTarget,
                "the head named a branch that is not the holder's; salvaged onto a branch of "
                "the daemon's instead",
                {{"head", *current}, {"branch", work.branch}, {"path", path_text(dir.dir())}});
    }
  }
  {
    std::string message = target.message.empty()
                              ? "wip(korvel): salvaged working state from " + target.label
                              : target.message;
    std::vector<std::string> args = co_await commit_identity_args(dir);
    args.insert(args.end(), {"commit", "-q", "--no-verify", "-m", message});
    auto r = co_await run_git(dir, std::move(args));
    if (!r.ok()) co_return Err(std::move(r).error().context("git commit (salvage)"));
  }
  {
    std::vector<std::string> args{"rev-parse", "HEAD"};
    auto r = co_await run_git(dir, std::move(args));
    if (r.ok()) work.sha = std::move(r).value();
  }
  work.origin_change = co_await origin_change_of(dir);
  {
    std::vector<std::string> args{"push", "origin", "HEAD:refs/heads/" + work.branch};
    auto r = co_await run_git(dir, std::move(args));
    if (!r.ok()) {
      log::warn(kGitLogTarget, push_failed, {{"branch", work.branch}, {"error", r.error()}});
      work.push_error = std::move(r).error();
    }
  }
  co_return Out{std::move(work)};
}

awaitable<Result<std::optional<std::string>>> salvage_worktree(GitPlace dir, SalvageTarget target) {
  CO_TRY_ASSIGN(std::optional<SalvagedWork> work,
                co_await salvage_work(std::move(dir), std::move(target)));
  if (!work) co_return std::optional<std::string>{};
  co_return std::move(work->sha);
}

}  // namespace korvel::workspace
