#include "workspace/run_branch.h"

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

async::awaitable<Status> check_work_branch(std::string branch) {
  CO_TRY(validate_work_branch(branch));
  std::vector<std::string> args{"check-ref-format", "--branch", branch};
  auto r = co_await run_git(fs::current_path(), std::move(args));
  if (!r.ok()) co_return Err(invalid_branch(branch));
  co_return ok_status();
}

async::awaitable<Status> checkout_run_branch(fs::path worktree, std::string branch) {
  CO_TRY(co_await check_work_branch(branch));
  auto map = co_await worktree_branch_map(worktree);
  if (!map.ok())
    co_return Err(std::move(map).error().context("git worktree list (branch-lock check)"));
  if (auto it = map->find(branch); it != map->end()) {
    if (canonical_or_same(fs::path(it->second)) != canonical_or_same(worktree)) {
      co_return Err(Error::format("branch {} is already checked out at {}", util::quoted(branch),
                                  util::quoted(it->second)));
    }
  }
  {
    std::vector<std::string> args{"fetch", "origin", branch};
    auto r = co_await run_git(worktree, std::move(args));
    if (!r.ok()) co_return Err(std::move(r).error().context("git fetch origin " + branch));
  }
  std::string remote = "origin/" + branch;
  bool exists_locally = co_await git_ref_exists(worktree, "refs/heads/" + branch);
  if (exists_locally) {
    std::vector<std::string> args{"merge-base", "--is-ancestor", remote, branch};
    auto ancestor = co_await run_git(worktree, std::move(args));
    if (ancestor.ok()) {
      std::vector<std::string> co{"checkout", branch};
      auto r = co_await run_git(worktree, std::move(co));
      if (!r.ok()) co_return Err(std::move(r).error().context("git checkout " + branch));
      co_return ok_status();
    }
    std::vector<std::string> tip_args{"rev-parse", branch};
    auto tip = co_await run_git(worktree, std::move(tip_args));
    if (tip.ok()) {
      log::warn(kTarget, "local branch diverged from origin; resetting (old tip kept in reflog)",
                {{"branch", branch}, {"old_tip", *tip}});
    }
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
  platform::Command cmd("git");
  cmd.arg("clone")
      .arg("--")
      .arg(*repo_url)
      .arg(util::decode_utf8_lossy(working_dir.string()))
      .env("GIT_TERMINAL_PROMPT", "0")
      .set_stdin(platform::Stdio::null())
      .set_stdout(platform::Stdio::piped())
      .set_stderr(platform::Stdio::piped());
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
