#include "workspace/run_branch.h"

#include <signal.h>

#include "platform/process/capture.h"
#include "util/async/co_try.h"
#include "util/log.h"
#include "util/text.h"
#include "workspace/git.h"

namespace korvel::workspace {
namespace fs = std::filesystem;
namespace log = util::log;

namespace {
constexpr std::string_view kTarget = "korvel::workspace::git";

Error invalid_branch(std::string_view branch) {
  return Error::format("invalid work branch name: {}", util::quoted(branch));
}

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}
}  // namespace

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
  CO_TRY(validate_work_branch(branch));
  CO_TRY(check_branch_ref_format(branch));
  co_return ok_status();
}

namespace {

// The tips of the local branch and of origin's, from one listing.
struct BranchTips {
  std::optional<std::string> local;
  std::optional<std::string> remote;
};

async::awaitable<Result<BranchTips>> branch_tips(fs::path worktree, const std::string& branch) {
  const std::string local_ref = "refs/heads/" + branch;
  const std::string remote_ref = "refs/remotes/origin/" + branch;
  std::vector<std::string> args{"for-each-ref", "--format=%(objectname) %(refname)", local_ref,
                                remote_ref};
  CO_TRY_ASSIGN(std::string out, co_await run_git(std::move(worktree), std::move(args)));
  BranchTips tips;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + start, end - start);
    start = end + 1;
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    std::string_view name = line.substr(blank + 1);
    // The patterns also match names below "<branch>/".
    if (name == local_ref) tips.local = std::string(line.substr(0, blank));
    if (name == remote_ref) tips.remote = std::string(line.substr(0, blank));
  }
  co_return tips;
}

}  // namespace

async::awaitable<Status> checkout_run_branch(fs::path worktree, std::string branch,
                                             BranchCheckoutOptions options) {
  CO_TRY(co_await check_work_branch(branch));
  std::optional<BranchMap> listed;
  if (!options.worktrees) {
    auto map = co_await worktree_branch_map(worktree);
    if (!map.ok())
      co_return Err(std::move(map).error().context("git worktree list (branch-lock check)"));
    listed = std::move(map).value();
  }
  const BranchMap& held = options.worktrees ? *options.worktrees : *listed;
  if (auto it = held.find(branch); it != held.end()) {
    if (canonical_or_same(fs::path(it->second)) != canonical_or_same(worktree)) {
      co_return Err(Error::format("branch {} is already checked out at {}", util::quoted(branch),
                                  util::quoted(it->second)));
    }
  }
  {
    // No tags and no automatic maintenance: a desk needs the branch only, and
    // the pool turned automatic gc off in the clone, so the maintenance child
    // git would start after the fetch has nothing to do.
    std::vector<std::string> args{"fetch", "--no-tags", "--no-auto-gc", "origin", branch};
    auto r = co_await run_git(worktree, std::move(args));
    if (!r.ok()) co_return Err(std::move(r).error().context("git fetch origin " + branch));
  }
  std::string remote = "origin/" + branch;
  CO_TRY_ASSIGN(BranchTips tips, co_await branch_tips(worktree, branch));
  if (tips.local) {
    bool keeps_local = tips.remote && *tips.local == *tips.remote;
    if (!keeps_local && tips.remote) {
      std::vector<std::string> args{"merge-base", "--is-ancestor", *tips.remote, *tips.local};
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
    auto kept =
        co_await keep_unreferenced_commit(keeper, worktree, *tips.local, "refs/heads/" + branch);
    if (!kept.ok()) {
      co_return Err(std::move(kept).error().context(
          fmt::format("keeping the local tip of {} before resetting it", branch)));
    }
    log::warn(
        kTarget, "local branch diverged from origin; resetting (old tip kept in reflog)",
        {{"branch", branch}, {"old_tip", *tips.local}, {"kept_on", kept->value_or(std::string())}});
  }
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
  if (ec) return false;
  return it == fs::directory_iterator();
}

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
                                util::decode_utf8_lossy(working_dir.string())}};
  }
  if (!is_supported_repo_url(*repo_url)) {
    co_return R{WorkingDirError{WorkingDirError::Kind::UnsupportedScheme, *repo_url}};
  }
  if (working_dir.has_parent_path()) {
    fs::create_directories(working_dir.parent_path(), ec);
    if (ec) {
      co_return R{WorkingDirError{
          WorkingDirError::Kind::CloneFailed,
          fmt::format("creating parent dir {}",
                      util::quoted(util::decode_utf8_lossy(working_dir.parent_path().string())))}};
    }
  }
  // git runs in the folder above the clone, not in the daemon's own working
  // directory, which may have been deleted under it.
  fs::path destination = fs::absolute(working_dir, ec);
  if (ec) co_return R{WorkingDirError{WorkingDirError::Kind::Io, ec.message()}};
  platform::Command cmd("git");
  cmd.arg("clone")
      .arg("--")
      .arg(*repo_url)
      .arg(util::decode_utf8_lossy(destination.string()))
      .current_dir(destination.parent_path())
      .env("GIT_TERMINAL_PROMPT", "0")
      .set_stdin(platform::Stdio::null())
      .set_stdout(platform::Stdio::piped())
      .set_stderr(platform::Stdio::piped())
      .parent_death_signal(SIGKILL);
  // A clone may move a whole repository; it gets a longer bound than other
  // git commands.
  platform::CaptureOptions options{.time_limit = std::chrono::hours(1)};
  auto captured = co_await platform::run_and_capture(std::move(cmd), options);
  if (!captured.ok()) {
    co_return R{WorkingDirError{WorkingDirError::Kind::CloneFailed, "spawning git clone"}};
  }
  if (captured->timed_out) {
    co_return R{WorkingDirError{WorkingDirError::Kind::CloneFailed, "git clone timed out"}};
  }
  if (!captured->status.success()) {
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
