#include "workspace/adopt.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "util/async/blocking.h"
#include "util/log.h"
#include "util/text.h"
#include "workspace/desk_acquire.h"
#include "workspace/git.h"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;
namespace log = util::log;

// The desk number of a name "<prefix><n><suffix>", plain decimal only.
std::optional<std::uint64_t> numbered_name(const fs::path& entry, std::string_view prefix,
                                           std::string_view suffix) {
  std::string name = entry.filename().string();
  if (name.size() < prefix.size() + suffix.size()) return std::nullopt;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  std::string_view digits(name);
  digits = digits.substr(prefix.size(), digits.size() - prefix.size() - suffix.size());
  return parse_desk_number(digits);
}

std::optional<std::string> read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

}  // namespace

std::map<std::uint64_t, LockFile> reap_lock_files(const fs::path& locks_dir) {
  std::map<std::uint64_t, LockFile> leases;
  std::error_code ec;
  fs::directory_iterator it(locks_dir, ec);
  // An error partway through ends the listing; what was seen counts.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto n = numbered_name(it->path(), "wt-", ".lock.json");
    if (!n) continue;
    if (auto text = read_whole(it->path())) {
      auto lock = read_lock_file(*text);
      if (lock.ok()) leases[*n] = std::move(lock).value();
    }
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
  return leases;
}

std::vector<std::uint64_t> list_desk_folders(const fs::path& pool_dir) {
  std::vector<std::uint64_t> numbers;
  std::error_code ec;
  fs::directory_iterator it(pool_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto n = numbered_name(it->path(), "wt-", "");
    if (!n) continue;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || type_ec) continue;
    numbers.push_back(*n);
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

async::awaitable<void> build_worktree_pool(PoolState& state) {
  fs::path locks_dir = state.pool_dir / "locks";
  auto reap = [locks_dir] { return reap_lock_files(locks_dir); };
  std::map<std::uint64_t, LockFile> leases = co_await async::spawn_blocking(reap);
  fs::path pool_dir = state.pool_dir;
  auto list = [pool_dir] { return list_desk_folders(pool_dir); };
  std::vector<std::uint64_t> numbers = co_await async::spawn_blocking(list);

  for (std::uint64_t n : numbers) {
    fs::path path = desk_path(state.pool_dir, n);
    auto lease = leases.find(n);
    std::string label;
    util::Uuid holder;
    if (lease != leases.end()) {
      holder = lease->second.holder_id;
      label = "crash-reaped run " + holder.to_string();
    } else {
      // A holder of its own: a detached desk is salvaged onto a branch that no
      // other desk adopted without a lock file shares.
      holder = util::Uuid::new_v4();
      label = "desk adopted at startup";
    }
    state.next_desk_id = std::max(state.next_desk_id, n + 1);
    if (!is_git_checkout(path)) {
      // A folder git does not know as a worktree (a crash inside `git worktree
      // add`): git run there would act on whatever repository encloses it.
      log::warn(kPoolLogTarget, "adopted desk failed clean/park; removing",
                {{"workdir", state.name()},
                 {"desk_id", n},
                 {"error", Error::format("desk {} is not a git worktree",
                                         util::quoted(util::decode_utf8_lossy(path.string())))}});
      co_await remove_desk(state, path);
      continue;
    }
    auto salvaged = co_await salvage_worktree(holder, path, std::move(label));

    if (!salvaged.ok()) {
      // Cleaning would lose the work the salvage could not commit.
      log::error(kPoolLogTarget, "adopted desk salvage failed; desk set aside with its work",
                 {{"workdir", state.name()},
                  {"desk_id", n},
                  {"path", path.string()},
                  {"error", salvaged.error()}});
      auto detached = co_await git_detach_head(path);
      (void)detached;
      if (lease != leases.end()) {
        // Keeps the holder for the next start-up's attempt.
        auto kept = store_lock_file(lock_file_path(state.pool_dir, n), lease->second);
        (void)kept;
      }
      continue;
    }

    auto cleaned = co_await clean_worktree(path, state.config.clean_mode, state.config.keep_paths);
    auto parked = co_await git_detach_head(path);
    if (cleaned.ok() && parked.ok()) {
      Desk adopted{path, n, false, {}};
      state.desks.push_back(std::move(adopted));
      continue;
    }
    const Error& error = !cleaned.ok() ? cleaned.error() : parked.error();
    log::warn(kPoolLogTarget, "adopted desk failed clean/park; removing",
              {{"workdir", state.name()}, {"desk_id", n}, {"error", error}});
    co_await remove_desk(state, path);
  }
}

}  // namespace korvel::workspace
