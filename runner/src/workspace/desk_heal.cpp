#include "workspace/desk_heal.h"

#include <fstream>
#include <system_error>

#include "platform/atomic_file.h"
#include "util/async/async.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;
namespace log = util::log;

std::string first_line_of(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return std::string(util::trim(line));
}

// The clone's shared git folder: the checked one, not what the desk's
// "commondir" names now.
std::optional<fs::path> common_dir_of(const CheckedWorktree& desk) {
  if (!desk.common_dir.empty()) return desk.common_dir;
  const fs::path& git_dir = desk.git_dir;
  std::string common = first_line_of(git_dir / "commondir");
  if (common.empty()) return std::nullopt;
  fs::path p = util::path_from_utf8(common);
  return p.is_absolute() ? p : (git_dir / p).lexically_normal();
}

bool older_than(const fs::path& file, fs::file_time_type before) {
  std::error_code ec;
  auto t = fs::last_write_time(file, ec);
  return !ec && t < before;
}

bool entry_present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

void remove_all_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// What each operation leaves in the desk's git folder while it is in
// progress, and git's way out of it that leaves the head, the index and the
// files alone.
struct Operation {
  std::string_view name;
  std::vector<std::string> quit;
};

std::vector<Operation> operations_in(const fs::path& git_dir) {
  std::vector<Operation> found;
  if (entry_present(git_dir / "rebase-apply" / "applying")) {
    found.push_back({"am", {"am", "--quit"}});
  } else if (entry_present(git_dir / "rebase-merge") || entry_present(git_dir / "rebase-apply")) {
    found.push_back({"rebase", {"rebase", "--quit"}});
  }
  if (entry_present(git_dir / "MERGE_HEAD")) found.push_back({"merge", {"merge", "--quit"}});
  if (entry_present(git_dir / "CHERRY_PICK_HEAD")) {
    found.push_back({"cherry-pick", {"cherry-pick", "--quit"}});
  } else if (entry_present(git_dir / "REVERT_HEAD")) {
    found.push_back({"revert", {"revert", "--quit"}});
  } else if (entry_present(git_dir / "sequencer")) {
    found.push_back({"cherry-pick", {"cherry-pick", "--quit"}});
  }
  if (entry_present(git_dir / "BISECT_START") || entry_present(git_dir / "BISECT_LOG")) {
    // With a commit, the reset stays where the head is instead of going
    // back to the branch the bisect began on.
    found.push_back({"bisect", {"bisect", "reset", "HEAD"}});
  }
  return found;
}

// What an ended operation may still leave when git's own way out failed.
void remove_operation_state(const fs::path& git_dir) {
  for (const char* name :
       {"rebase-merge",        "rebase-apply", "sequencer",    "MERGE_HEAD",
        "MERGE_MSG",           "MERGE_MODE",   "MERGE_RR",     "AUTO_MERGE",
        "CHERRY_PICK_HEAD",    "REVERT_HEAD",  "REBASE_HEAD",  "BISECT_START",
        "BISECT_LOG",          "BISECT_TERMS", "BISECT_NAMES", "BISECT_EXPECTED_REV",
        "BISECT_ANCESTORS_OK", "BISECT_RUN",   "BISECT_HEAD",  "BISECT_FIRST_PARENT"}) {
    remove_all_quietly(git_dir / name);
  }
  remove_all_quietly(git_dir / "refs" / "bisect");
}

}  // namespace

std::vector<fs::path> remove_stale_git_locks(const CheckedWorktree& desk,
                                             fs::file_time_type before) {
  std::vector<fs::path> removed;
  auto take = [&](const fs::path& file) {
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() != fs::file_type::regular) return;
    if (!older_than(file, before)) return;
    if (fs::remove(file, ec)) removed.push_back(file);
  };
  std::error_code ec;
  // Not through links: the walk stays in the desk's own folder.
  fs::recursive_directory_iterator it(desk.git_dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == ".lock") take(p);
  }
  std::string head = first_line_of(desk.git_dir / "HEAD");
  constexpr std::string_view kRef = "ref: refs/heads/";
  if (head.starts_with(kRef)) {
    if (auto common = common_dir_of(desk)) {
      fs::path ref = *common / util::path_from_utf8(head.substr(5));
      ref += ".lock";
      // The branch name came from a file an agent could write: its lock must
      // stay below the clone's refs folder.
      fs::path refs = (*common / "refs" / "heads").lexically_normal();
      fs::path normal = ref.lexically_normal();
      auto rel = normal.lexically_relative(refs);
      if (!rel.empty() && *rel.begin() != "..") take(normal);
    }
  }
  return removed;
}

async::awaitable<std::vector<std::string>> end_operations_in_progress(CheckedWorktree desk) {
  std::vector<std::string> ended;
  for (Operation& op : operations_in(desk.git_dir)) {
    auto quit = co_await run_git(desk, std::move(op.quit));
    if (!quit.ok()) {
      log::warn(kGitLogTarget, "could not end an operation in progress; removing its state",
                {{"path", path_text(desk.path)}, {"operation", op.name}, {"error", quit.error()}});
    }
    ended.emplace_back(op.name);
  }
  if (!ended.empty()) remove_operation_state(desk.git_dir);
  co_return ended;
}

async::awaitable<Status> free_desk_branch(CheckedWorktree desk) {
  Status detached = co_await git_detach_head(desk);
  if (detached.ok()) co_return ok_status();
  std::vector<std::string> args{"rev-parse", "--verify", "HEAD^{commit}"};
  auto commit = co_await run_git(desk, std::move(args));
  if (!commit.ok()) {
    co_return Err(std::move(commit).error().context(
        fmt::format("{}; reading the head's commit", detached.error().full())));
  }
  const fs::path head = desk.git_dir / "HEAD";
  std::string text = *commit + "\n";
  auto write = [head, text] { return platform::write_atomic(head, text, platform::Access::others_read); };
  Status written = co_await async::spawn_blocking(write);
  if (!written.ok()) {
    co_return Err(std::move(written).error().context(
        fmt::format("{}; writing {}", detached.error().full(), util::quoted(path_text(head)))));
  }
  co_return ok_status();
}

}  // namespace korvel::workspace
