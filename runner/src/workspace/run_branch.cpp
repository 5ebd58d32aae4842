/*
 * Brings a run's branch into a worktree, and prepares a plain working directory, cloning into it
 * when asked. For a branch, the name is checked first, then the fetch, the local tip and, if
 * wanted, the worktree listing are read at the same time into one BranchFetch. The checkout
 * decides from those reads whether to keep the local branch or reset it to origin, and saves a tip
 * that would be lost before it resets. A caller may hand in reads it has already made, which must
 * belong to the same worktree and branch.
 */
#include "workspace/run_branch.h"

#include <fstream>

#include "platform/process/capture.h"
#include "util/async/co_try.h"
#include "util/async/join.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/text.h"
#include "workspace/git.h"
#include "workspace/git_guard.h"

namespace korvel::workspace {
namespace fs = std::filesystem;
namespace log = util::log;

namespace {
constexpr std::string_view kTarget = "korvel::workspace::git";

Error invalid_branch(std::string_view branch) {
  return Error::format("invalid work branch name: {}", util::quoted(branch));
}

// For comparing two spellings of one folder. A path that cannot be resolved, such as a missing
// one, is only normalised as text.
fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}
}  // namespace

// Guards the name as a git argument: a leading "-" would read as an option and a leading "+" as a
// forced refspec.
Status validate_work_branch(std::string_view branch) {
  if (branch.empty() || branch.front() == '-' || branch.front() == '+') {
    return Err(invalid_branch(branch));
  }
  // ":" would turn a push or fetch argument into a refspec.
  if (branch.find(':') != std::string_view::npos) return Err(invalid_branch(branch));
  std::size_t pos = 0;
  while (pos < branch.size()) {
    auto d = util::decode_utf8_at(branch, pos);
    if (d.length == 0) break;
    if (!d.valid) return Err(invalid_branch(branch));
    char32_t c = d.code_point;
    // Below 33 takes in the space as well as the control characters; 127 to 159 are DEL and the C1
    // controls.
    if (c < 33 || (c >= 127 && c <= 159)) return Err(invalid_branch(branch));
    pos += d.length;
  }
  return ok_status();
}

Status check_branch_ref_format(std::string_view branch) {
  // git's rules for a ref name, applied to "refs/heads/<branch>".
  if (branch == "HEAD" || branch == "@") return Err(invalid_branch(branch));
  if (branch.find("..") != std::string_view::npos || branch.find("@{") != std::string_view::npos ||
      branch.ends_with('.')) {
    return Err(invalid_branch(branch));
  }
  for (char c : branch) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return Err(invalid_branch(branch));
    if (std::string_view(" ~^:?*[\\").find(c) != std::string_view::npos) {
      return Err(invalid_branch(branch));
    }
  }
  // Goes through the parts between slashes, the last one included. "a//b" gives an empty middle
  // part and "fix/" an empty last one, so both are refused, as is "a/.b" for its leading dot.
  std::size_t start = 0;
  while (true) {
    std::size_t end = branch.find('/', start);
    std::string_view part =
        branch.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part.front() == '.' || part.ends_with(".lock")) {
      return Err(invalid_branch(branch));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return ok_status();
}

async::awaitable<Status> check_work_branch(std::string branch) {
  // CO_TRY returns at the first failure, so the ref-format rules run on a name that has passed the
  // argument checks.
  CO_TRY(validate_work_branch(branch));
  CO_TRY(check_branch_ref_format(branch));
  co_return ok_status();
}

namespace {

// The tip of exactly `ref` in `for-each-ref --format="%(objectname) %(refname)"`
// output: the patterns also match names below "<ref>/".
std::optional<std::string> tip_in_listing(std::string_view out, std::string_view ref) {
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(start, end - start);
    start = end + 1;
    std::size_t blank = line.find(' ');
    // The whole name must match: asked for "refs/heads/fix", a line for "refs/heads/fix/a" is
    // passed over, and with no other line the result is empty.
    if (blank != std::string_view::npos && line.substr(blank + 1) == ref) {
      return std::string(line.substr(0, blank));
    }
  }
  return std::nullopt;
}

// A ref that does not exist is a success with an empty value; an error means that git itself
// failed.
async::awaitable<Result<std::optional<std::string>>> ref_tip(fs::path worktree, std::string ref) {
  std::vector<std::string> args{"for-each-ref", "--format=%(objectname) %(refname)", ref};
  CO_TRY_ASSIGN(std::string out, co_await run_git(std::move(worktree), std::move(args)));
  co_return tip_in_listing(out, ref);
}

// Lowercase hex of 40 digits for SHA-1 or 64 for SHA-256 repositories.
bool is_object_name(std::string_view s) {
  return (s.size() == 40 || s.size() == 64) &&
         s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The commit this fetch of `branch` wrote to the worktree's FETCH_HEAD, when
// the file holds exactly that one line ("<sha>\t\tbranch '<branch>' of <url>");
// anything else is left to a ref read.
std::optional<std::string> fetched_tip(const fs::path& fetch_head, std::string_view branch) {
  std::ifstream in(fetch_head);
  std::string line, rest;
  if (!std::getline(in, line)) return std::nullopt;
  if (std::getline(in, rest) && !rest.empty()) return std::nullopt;
  const std::size_t tab = line.find('\t');
  if (tab == std::string::npos) return std::nullopt;
  std::string_view sha = std::string_view(line).substr(0, tab);
  if (!is_object_name(sha)) return std::nullopt;
  // The field between the two tabs is empty for a ref fetched for merging. A line marked
  // "not-for-merge" there does not match and is left to the ref read.
  const std::string note = fmt::format("\t\tbranch '{}' of ", branch);
  if (std::string_view(line).substr(tab).rfind(note, 0) != 0) return std::nullopt;
  return std::string(sha);
}

async::awaitable<void> list_into(fs::path worktree, BranchFetch& out) {
  out.worktrees = co_await worktree_branch_map(std::move(worktree));
}

// The leading "+" lets the tracking ref move even when origin's history was rewritten. A failure
// is stored in out.fetched, so the reads running beside it still finish.
async::awaitable<void> fetch_into(fs::path worktree, std::string branch, BranchFetch& out) {
  // No tags and no automatic maintenance: a desk needs the branch only, and
  // the pool turned automatic gc off in the clone, so the maintenance child
  // git would start after the fetch has nothing to do. The refspec names the
  // remote-tracking ref, so it is the ref the checkout starts from whatever
  // the clone's fetch settings, and FETCH_HEAD holds its new tip.
  std::vector<std::string> args{"fetch", "--no-tags", "--no-auto-gc", "origin",
                                fmt::format("+refs/heads/{0}:refs/remotes/origin/{0}", branch)};
  auto r = co_await run_git(std::move(worktree), std::move(args));
  out.fetched = r.ok() ? ok_status() : Status(Err(std::move(r).error()));
}

async::awaitable<void> local_tip_into(fs::path worktree, std::string branch, BranchFetch& out) {
  out.local_tip = co_await ref_tip(std::move(worktree), "refs/heads/" + branch);
}

}  // namespace

// Failures are reported inside the result, not in place of it. When the fetch fails, remote_tip
// stays empty and out.fetched says why.
async::awaitable<BranchFetch> fetch_run_branch(fs::path worktree, std::string branch, bool list) {
  BranchFetch out;
  if (Status named = co_await check_work_branch(branch); !named.ok()) {
    out.worktrees = Err(Error(named.error()));
    out.fetched = std::move(named);
    co_return out;
  }
  // A FETCH_HEAD left by an earlier fetch must never pass for this one's.
  std::optional<fs::path> fetch_head;
  if (auto git_dir = worktree_git_dir(worktree)) {
    fetch_head = *git_dir / "FETCH_HEAD";
    std::error_code ec;
    fs::remove(*fetch_head, ec);
    // If the old file cannot be removed it is not read at all, and the tip comes from the tracking
    // ref below.
    if (ec) fetch_head.reset();
  }
  // The fetch writes only refs/remotes/origin/<branch> and FETCH_HEAD, so the
  // listing and the local tip read beside it see what they would after it.
  std::vector<async::awaitable<void>> reads;
  if (list) reads.push_back(list_into(worktree, out));
  reads.push_back(fetch_into(worktree, branch, out));
  reads.push_back(local_tip_into(worktree, branch, out));
  co_await async::join_all(std::move(reads));
  if (!out.fetched.ok()) co_return out;
  if (fetch_head) out.remote_tip = fetched_tip(*fetch_head, branch);
  // Costs a further git call, needed when FETCH_HEAD was not usable. The tip may still be empty
  // afterwards, if the ref is not there.
  if (!out.remote_tip) {
    auto tip = co_await ref_tip(worktree, "refs/remotes/origin/" + branch);
    if (!tip.ok()) {
      out.fetched = Err(std::move(tip).error().context("reading origin/" + branch));
    } else {
      out.remote_tip = std::move(tip).value();
    }
  }
  co_return out;
}

// The order of checks sets which error a caller sees: a bad name, then a branch held by another
// worktree, then a failed fetch. The checkout itself is not changed until these have passed.
async::awaitable<Status> checkout_run_branch(fs::path worktree, std::string branch,
                                             BranchCheckoutOptions options) {
  CO_TRY(co_await check_work_branch(branch));
  BranchFetch own;
  const BranchFetch* fetched = options.fetched;
  if (!fetched) {
    // The listing is made here only if the caller brought none.
    own = co_await fetch_run_branch(worktree, branch, options.worktrees == nullptr);
    fetched = &own;
  }
  const BranchMap* held = options.worktrees;
  if (!held) {
    // Reads handed in without a listing, and no listing in the options either, end in an error, so
    // the branch-lock check is not skipped.
    if (!fetched->worktrees) {
      co_return Err(Error("no branch listing").context("git worktree list (branch-lock check)"));
    }
    if (!fetched->worktrees->ok()) {
      co_return Err(
          Error(fetched->worktrees->error()).context("git worktree list (branch-lock check)"));
    }
    held = &fetched->worktrees->value();
  }
  if (auto it = held->find(branch); it != held->end()) {
    // Being held by this same worktree is fine. Both paths are resolved first, so a symbolic link
    // on the way does not make one folder look like two.
    if (canonical_or_same(util::path_from_utf8(it->second)) != canonical_or_same(worktree)) {
      co_return Err(Error::format("branch {} is already checked out at {}", util::quoted(branch),
                                  util::quoted(it->second)));
    }
  }
  if (!fetched->fetched.ok()) {
    co_return Err(Error(fetched->fetched.error()).context("git fetch origin " + branch));
  }
  if (!fetched->local_tip.ok()) co_return Err(Error(fetched->local_tip.error()));
  const std::optional<std::string>& local = fetched->local_tip.value();
  const std::optional<std::string>& remote_tip = fetched->remote_tip;
  std::string remote = "origin/" + branch;
  if (local) {
    // Equal tips need no merge-base call. Otherwise the local branch is kept if origin's tip is
    // its ancestor: with origin at A and local at B made on top of A, B stays; with local at A and
    // origin at B, the branch is reset to B.
    bool keeps_local = remote_tip && *local == *remote_tip;
    if (!keeps_local && remote_tip) {
      std::vector<std::string> args{"merge-base", "--is-ancestor", *remote_tip, *local};
      // A failed git call counts as "not an ancestor", which leads to the reset, with the local
      // tip looked after first.
      keeps_local = (co_await run_git(worktree, std::move(args))).ok();
    }
    if (keeps_local) {
      std::vector<std::string> co{"checkout", branch};
      auto r = co_await run_git(worktree, std::move(co));
      if (!r.ok()) co_return Err(std::move(r).error().context("git checkout " + branch));
      co_return ok_status();
    }
    // Behind or diverged: the reset below drops the local tip unless another
    // ref holds it (origin's branch does when the local one is only behind).
    util::Uuid keeper = options.keeper.value_or(util::Uuid::new_v4());
    // Must come before the checkout below, which moves the branch off this commit. If keeping
    // fails, the function returns with the branch untouched.
    auto kept = co_await keep_unreferenced_commit(keeper, worktree, *local, "refs/heads/" + branch);
    if (!kept.ok()) {
      co_return Err(std::move(kept).error().context(
          fmt::format("keeping the local tip of {} before resetting it", branch)));
    }
    log::warn(
        kTarget, "local branch diverged from origin; resetting (old tip kept in reflog)",
        {{"branch", branch}, {"old_tip", *local}, {"kept_on", kept->value_or(std::string())}});
  }
  // With -B one command serves both cases: it creates the branch when there is no local one and
  // resets it when there is.
  std::vector<std::string> args{"checkout", "-B", branch, remote};
  auto r = co_await run_git(worktree, std::move(args));
  if (!r.ok()) co_return Err(std::move(r).error().context("git checkout " + branch));
  co_return ok_status();
}

std::string WorkingDirError::text() const {
  switch (kind) {
    case Kind::NonEmptyNotGit:
      return "cannot clone into a non-empty working_dir that is not a git repo: " +
             util::quoted(detail);
    case Kind::UnsupportedScheme:
      return "repo_url has an unsupported scheme: " + util::quoted(detail);
    case Kind::CloneFailed:
      return "git clone failed: " + detail;
    case Kind::Io:
      return "io error: " + detail;
  }
  return detail;
}

bool is_supported_repo_url(std::string_view url) {
  if (url.empty() || url.front() == '-') return false;
  std::size_t pos = 0;
  while (pos < url.size()) {
    auto d = util::decode_utf8_at(url, pos);
    if (d.length == 0) break;
    if (d.code_point < 32 || (d.code_point >= 127 && d.code_point <= 159)) return false;
    pos += d.length;
  }
  const std::string lower = util::ascii_lower(url);
  for (std::string_view prefix : {"https://", "http://", "git@", "ssh://", "git://"}) {
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

bool dir_is_empty(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that cannot be read counts as not empty, so prepare_working_dir does not clone into
  // it.
  if (ec) return false;
  return it == fs::directory_iterator();
}

// The first case that fits wins: an existing checkout is used as it is, even when a URL is given;
// without a URL, or with a blank one, the folder is used plain whatever it holds. A clone starts
// only in an empty folder and with a supported URL.
async::awaitable<std::variant<PreparedWorkingDir, WorkingDirError>> prepare_working_dir(
    fs::path working_dir, std::optional<std::string> repo_url) {
  using R = std::variant<PreparedWorkingDir, WorkingDirError>;
  std::error_code ec;
  fs::create_directories(working_dir, ec);
  if (ec) co_return R{WorkingDirError{WorkingDirError::Kind::Io, ec.message()}};
  if (is_git_checkout(working_dir)) {
    co_return R{PreparedWorkingDir{PreparedWorkingDir::Kind::Existing, working_dir}};
  }
  if (!repo_url || util::trim(*repo_url).empty()) {
    co_return R{PreparedWorkingDir{PreparedWorkingDir::Kind::Plain, working_dir}};
  }
  if (!dir_is_empty(working_dir)) {
    co_return R{WorkingDirError{WorkingDirError::Kind::NonEmptyNotGit,
                                util::decode_utf8_lossy(util::path_to_utf8(working_dir))}};
  }
  if (!is_supported_repo_url(*repo_url)) {
    co_return R{WorkingDirError{WorkingDirError::Kind::UnsupportedScheme, *repo_url}};
  }
  if (working_dir.has_parent_path()) {
    fs::create_directories(working_dir.parent_path(), ec);
    if (ec) {
      co_return R{
          WorkingDirError{WorkingDirError::Kind::CloneFailed,
                          fmt::format("creating parent dir {}",
                                      util::quoted(util::decode_utf8_lossy(
                                          util::path_to_utf8(working_dir.parent_path()))))}};
    }
  }
  // git runs in the folder above the clone, not in the daemon's own working
  // directory, which may have been deleted under it.
  fs::path destination = fs::absolute(working_dir, ec);
  if (ec) co_return R{WorkingDirError{WorkingDirError::Kind::Io, ec.message()}};
  // "--" ends the options before the URL. With prompts off and no standard input, a clone that
  // needs a password fails instead of waiting for one.
  platform::Command cmd("git");
  cmd.arg("clone")
      .arg("--")
      .arg(*repo_url)
      .arg(util::decode_utf8_lossy(util::path_to_utf8(destination)))
      .current_dir(destination.parent_path())
      .env("GIT_TERMINAL_PROMPT", "0")
      .set_stdin(platform::Stdio::null())
      .set_stdout(platform::Stdio::piped())
      .set_stderr(platform::Stdio::piped())
      .stop_on_parent_death(platform::StopRequest::Kill);
  // No configuration of a repository yet, but the URL may name an "ext::"
  // command and the new clone's checkout would run its hooks.
  for (auto& [name, value] : git_settings_env(baseline_git_settings())) cmd.env(name, value);
  // A clone may move a whole repository; it gets a longer bound than other
  // git commands.
  platform::CaptureOptions options{.time_limit = std::chrono::hours(1)};
  auto captured = co_await platform::run_and_capture(std::move(cmd), options);
  if (!captured.ok()) {
    co_return R{WorkingDirError{WorkingDirError::Kind::CloneFailed, "spawning git clone"}};
  }
  // Checked before the exit status, so a clone stopped by the time limit is reported as a timeout.
  if (captured->timed_out) {
    co_return R{WorkingDirError{WorkingDirError::Kind::CloneFailed, "git clone timed out"}};
  }
  if (!captured->status.success()) {
    // Negative codes are shown as 32-bit hex, the usual form of Windows status codes: -1073741819
    // becomes 0xc0000005. An ordinary code such as 128 stays decimal, and a process that ended
    // without a code is described in words.
    std::string status =
        captured->status.code
            ? (*captured->status.code < 0
                   ? fmt::format("exit code: 0x{:x}",
                                 static_cast<std::uint32_t>(*captured->status.code))
                   : fmt::format("exit code: {}", *captured->status.code))
            : captured->status.describe();
    co_return R{WorkingDirError{
        WorkingDirError::Kind::CloneFailed,
        fmt::format("git clone failed ({}): {}", status, util::trim(captured->stderr_text))}};
  }
  co_return R{PreparedWorkingDir{PreparedWorkingDir::Kind::Cloned, working_dir}};
}

}  // namespace korvel::workspace
