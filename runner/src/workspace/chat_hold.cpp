#include "workspace/chat_hold.h"

#include <fmt/format.h>

#include <system_error>

#include "platform/atomic_file.h"
#include "util/async/blocking.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/text.h"
#include "workspace/desk_return.h"
#include "workspace/layout.h"
#include "workspace/pool_state.h"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;
namespace log = util::log;

constexpr std::string_view kPrefix = "chat-";
constexpr std::string_view kSuffix = ".lock.json";

bool is_chat_hold(const fs::path& file) {
  const std::string name = util::path_to_utf8(file.filename());
  return name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix);
}

}  // namespace

fs::path chat_hold_path(const fs::path& pool_dir, const util::Uuid& session_id) {
  return pool_dir / "locks" /
         util::path_from_utf8(fmt::format("{}{}{}", kPrefix, session_id.to_string(), kSuffix));
}

Status store_chat_hold(const fs::path& pool_dir, const util::Uuid& session_id,
                       const std::string& session_branch) {
  LockFile hold;
  hold.kind = LockKind::Session;
  hold.holder_id = session_id;
  hold.branch = session_branch;
  hold.acquired_at = util::system_clock().now();
  const fs::path file = chat_hold_path(pool_dir, session_id);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  Status written = ok_status();
  if (ec) {
    written = Err(Error(ec.message()));
  } else {
    written = platform::write_atomic(file, write_lock_file(hold));
  }
  if (!written.ok()) {
    return Err(std::move(written).error().context(
        fmt::format("writing the chat's hold on the pool {}", util::quoted(path_text(file)))));
  }
  return ok_status();
}

bool chat_holds_on_disk(const fs::path& pool_dir) {
  std::error_code ec;
  fs::directory_iterator it(pool_dir / "locks", ec);
  if (ec) return ec != std::errc::no_such_file_or_directory;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return true;
    if (is_chat_hold(it->path())) return true;
  }
  return false;
}

void clear_chat_holds(const fs::path& pool_dir) {
  std::error_code ec;
  std::vector<fs::path> holds;
  fs::directory_iterator it(pool_dir / "locks", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_chat_hold(it->path())) holds.push_back(it->path());
  }
  for (const fs::path& hold : holds) {
    std::error_code rm;
    fs::remove(hold, rm);
  }
}

void note_chat_hold(PoolState& state, const util::Uuid& session_id) {
  state.chat_holds.insert(session_id);
}

async::awaitable<bool> release_chat_hold(PoolState& state, util::Uuid session_id) {
  const fs::path file = chat_hold_path(state.pool_dir, session_id);
  auto on_disk = [file] {
    std::error_code ec;
    return fs::symlink_status(file, ec).type() != fs::file_type::not_found;
  };
  // A session that never held the pool (it went before its folder was
  // handed to it) has nothing to put back.
  if (state.chat_holds.count(session_id) == 0) {
    const bool held = co_await async::spawn_blocking(on_disk);
    if (!held) co_return true;
  }
  auto put_back = co_await try_put_back_shared_config(state, session_id, LockKind::Session);
  if (!put_back.ok()) {
    log::warn(kPoolLogTarget,
              "the chat's hold on the pool is kept: the clone's configuration could not be put "
              "back",
              {{"workdir", state.name()}, {"chat_session_id", session_id}});
    co_return false;
  }
  auto remove = [file]() -> Status {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return Err(Error(ec.message()));
    return ok_status();
  };
  if (Status removed = co_await async::spawn_blocking(remove); !removed.ok()) {
    // Left on disk, it counts at the next start; in memory the hold is over.
    log::warn(kPoolLogTarget, "the chat's hold file could not be removed",
              {{"workdir", state.name()}, {"file", path_text(file)}, {"error", removed.error()}});
  }
  state.chat_holds.erase(session_id);
  co_return true;
}

}  // namespace korvel::workspace
