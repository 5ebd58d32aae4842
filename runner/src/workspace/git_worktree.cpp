// The clone's linked worktrees and its shared files: the lock that
// serialises the commands writing them, adding, pruning, removing and
// listing worktrees, and the repository's own ignore list.
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "util/async/async.h"
#include "util/async/co_try.h"
#include "util/path_text.h"
#include "util/text.h"
#include "workspace/git.h"
#include "workspace/git_read.h"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;

}  // namespace

awaitable<Status> exclude_in_repository(GitPlace dir, std::string pattern) {
  // Linked worktrees share the main repository's info/exclude.
  std::vector<std::string> args{"rev-parse", "--path-format=absolute", "--git-path",
                                "info/exclude"};
  CO_TRY_ASSIGN(std::string where, co_await run_git(dir, std::move(args)));
  fs::path file = util::path_from_utf8(util::trim(where));
  auto add = [file, pattern]() -> Status {
    std::string text;
    {
      std::ifstream in(file);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (std::string_view line : git_output_lines(text)) {
      if (util::trim(line) == pattern) return ok_status();
    }
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::app);
    if (!text.empty() && text.back() != '\n') out << '\n';
    out << pattern << '\n';
    out.flush();
    if (!out) return Err(Error(fmt::format("writing {}", util::path_to_utf8(file))));
    return ok_status();
  };
  co_return co_await async::spawn_blocking(add);
}

awaitable<async::MutexGuard<void>> lock_repository(fs::path canonical) {
  // Entries are never erased: a daemon has a handful of repositories, and a
  // guard points into its mutex.
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<async::Mutex<void>>> registry;
  std::error_code ec;
  fs::path key = fs::weakly_canonical(canonical, ec);
  if (ec) key = canonical.lexically_normal();
  async::Mutex<void>* lock = nullptr;
  {
    std::lock_guard guard(registry_mutex);
    auto& slot = registry[util::path_to_utf8(key)];
    if (!slot) slot = std::make_unique<async::Mutex<void>>();
    lock = slot.get();
  }
  co_return co_await lock->lock();
}

awaitable<Status> git_worktree_add(fs::path canonical, fs::path path) {
  auto repo_guard = co_await lock_repository(canonical);
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      co_return Err(Error(ec.message())
                        .context(fmt::format("creating worktree parent {}",
                                             util::quoted(path_text(path.parent_path())))));
    }
  }
  std::vector<std::string> args{"worktree", "add", "--detach", "--", path_text(path)};
  auto r = co_await run_git(std::move(canonical), std::move(args));
  if (!r.ok()) {
    co_return Err(std::move(r).error().context(
        fmt::format("git worktree add {}", util::quoted(path_text(path)))));
  }
  co_return ok_status();
}

awaitable<Status> git_worktree_prune(fs::path canonical) {
  auto repo_guard = co_await lock_repository(canonical);
  std::vector<std::string> args{"worktree", "prune"};
  auto r = co_await run_git(std::move(canonical), std::move(args));
  if (!r.ok()) co_return Err(std::move(r).error().context("git worktree prune"));
  co_return ok_status();
}

awaitable<Status> git_worktree_remove(fs::path canonical, fs::path path, bool force) {
  auto repo_guard = co_await lock_repository(canonical);
  std::vector<std::string> args{"worktree", "remove"};
  if (force) args.push_back("--force");
  args.push_back("--");
  args.push_back(path_text(path));
  auto r = co_await run_git(std::move(canonical), std::move(args));
  if (!r.ok()) {
    co_return Err(std::move(r).error().context(
        fmt::format("git worktree remove {}", util::quoted(path_text(path)))));
  }
  co_return ok_status();
}

std::map<std::string, std::string> parse_worktree_list(std::string_view porcelain) {
  std::map<std::string, std::string> out;
  std::optional<std::string> current;
  std::size_t start = 0;
  while (start <= porcelain.size()) {
    std::size_t end = porcelain.find('\n', start);
    if (end == std::string_view::npos) end = porcelain.size();
    std::string_view line = porcelain.substr(start, end - start);
    if (line.size() > 8 && line.starts_with("worktree ")) {
      current = std::string(util::trim(line.substr(9)));
    } else if (line.size() >= 7 && line.starts_with("branch ")) {
      std::string_view ref = util::trim(line.substr(7));
      std::string name(ref.size() > 10 && ref.starts_with("refs/heads/") ? ref.substr(11) : ref);
      if (current) out[name] = *current;
    }
    start = end + 1;
  }
  return out;
}

awaitable<Result<BranchMap>> worktree_branch_map(GitPlace dir) {
  std::vector<std::string> args{"worktree", "list", "--porcelain"};
  CO_TRY_ASSIGN(std::string out, co_await run_git(std::move(dir), std::move(args)));
  co_return parse_worktree_list(out);
}

std::vector<std::string> parse_worktree_paths(std::string_view porcelain) {
  std::vector<std::string> paths;
  for (std::string_view line : git_output_lines(porcelain)) {
    if (line.size() > 8 && line.starts_with("worktree ")) {
      paths.emplace_back(util::trim(line.substr(9)));
    }
  }
  return paths;
}

awaitable<Result<bool>> is_worktree_of(fs::path canonical, fs::path dir) {
  std::vector<std::string> args{"worktree", "list", "--porcelain"};
  CO_TRY_ASSIGN(std::string out, co_await run_git(canonical, std::move(args)));
  auto paths = parse_worktree_paths(out);
  const fs::path wanted = comparable_path(dir);
  // The first entry is the main checkout: never one of its worktrees.
  for (std::size_t i = 1; i < paths.size(); ++i) {
    if (comparable_path(util::path_from_utf8(paths[i])) == wanted) co_return true;
  }
  co_return false;
}

}  // namespace korvel::workspace
