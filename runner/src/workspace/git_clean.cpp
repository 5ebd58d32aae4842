// The clean of a desk by its configured mode, after its head is reset or
// parked.
#include <utility>

#include "util/text.h"
#include "workspace/git.h"

namespace korvel::workspace {

Result<std::vector<std::string>> allowlist_clean_args(const std::vector<std::string>& keep_paths) {
  std::vector<std::string> args{"clean", "-fdx"};
  for (const auto& entry : keep_paths) {
    bool bad = (!entry.empty() && entry.front() == '-') || entry.find('\0') != std::string::npos ||
               entry.find('\n') != std::string::npos;
    if (bad) return Err(Error::format("invalid keep_paths glob: {}", util::quoted(entry)));
    args.push_back("-e");
    args.push_back(entry);
  }
  return args;
}

namespace {

// The clean command of a mode (after the head has been reset).
awaitable<Status> clean_by_mode(GitPlace dir, config::CleanMode mode,
                                std::vector<std::string> keep_paths) {
  std::vector<std::string> args;
  std::string context;
  switch (mode) {
    case config::CleanMode::KeepIgnored:
      args = {"clean", "-fd"};
      context = "git clean -fd";
      break;
    case config::CleanMode::Full:
      args = {"clean", "-fdx"};
      context = "git clean -fdx";
      break;
    case config::CleanMode::Allowlist: {
      auto built = allowlist_clean_args(keep_paths);
      if (!built.ok()) co_return Err(std::move(built).error());
      args = std::move(built).value();
      context = "git clean -fdx (allowlist)";
      break;
    }
  }
  auto r = co_await run_git(dir, std::move(args));
  if (!r.ok()) co_return Err(std::move(r).error().context(context));
  co_return ok_status();
}

}  // namespace

awaitable<Status> clean_worktree(GitPlace dir, config::CleanMode mode,
                                 std::vector<std::string> keep_paths) {
  {
    std::vector<std::string> args{"reset", "--hard"};
    auto r = co_await run_git(dir, std::move(args));
    if (!r.ok()) co_return Err(std::move(r).error().context("git reset --hard"));
  }
  co_return co_await clean_by_mode(std::move(dir), mode, std::move(keep_paths));
}

awaitable<Status> scrub_and_park(GitPlace dir, config::CleanMode mode,
                                 std::vector<std::string> keep_paths) {
  {
    std::vector<std::string> args{"checkout", "-q", "-f", "--detach"};
    auto r = co_await run_git(dir, std::move(args));
    if (!r.ok()) co_return Err(std::move(r).error().context("git checkout -f --detach"));
  }
  co_return co_await clean_by_mode(std::move(dir), mode, std::move(keep_paths));
}

}  // namespace korvel::workspace
