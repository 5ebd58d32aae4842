#include "workspace/pending_put_back.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "platform/atomic_file.h"
#include "util/json/writer.h"
#include "util/log.h"
#include "util/path_text.h"
#include "workspace/desk_return.h"
#include "workspace/git.h"
#include "workspace/origin_record.h"
#include "workspace/pool_state.h"
#include "workspace/queue.h"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;
namespace log = util::log;

std::string pending_text(util::Uuid holder, const util::Timestamp& since,
                         const std::string& error) {
  std::string out;
  json::Writer w(out, json::Style::kPretty);
  w.begin_object();
  w.member("holder_id", holder.to_string());
  w.member("since", util::format_rfc3339(since));
  w.member("error", error);
  w.end_object();
  out.push_back('\n');
  return out;
}

}  // namespace

fs::path pending_put_back_path(const fs::path& pool_dir) {
  return pool_dir / "locks" / "put-back-pending.json";
}

bool pending_put_back_on_disk(const fs::path& pool_dir) {
  std::error_code ec;
  return fs::symlink_status(pending_put_back_path(pool_dir), ec).type() != fs::file_type::not_found;
}

void note_put_back_failed(PoolState& state, util::Uuid holder, const std::string& error) {
  const bool first = !state.put_back_pending;
  if (first)
    state.put_back_pending =
        PoolState::PendingPutBack{holder, util::system_clock().now(), {}, {}, {}};
  PoolState::PendingPutBack& pending = *state.put_back_pending;
  pending.error = error;
  pending.backoff = pending.backoff.count() == 0
                        ? kRetryDelay
                        : std::min(pending.backoff * 2, kUnhealthyBackoffMax);
  pending.retry_at = state.clock->now() + pending.backoff;
  const fs::path file = pending_put_back_path(state.pool_dir);
  Status written = platform::write_atomic(
      file, pending_text(pending.holder, pending.since, without_url_credentials(error)));
  if (!written.ok()) {
    // Held in memory all the same; a restart then sees the desk's lock file
    // or chat hold that was out, or takes the clone as it is.
    log::error(kPoolLogTarget, "the pending put-back could not be recorded on disk",
               {{"workdir", state.name()}, {"file", path_text(file)}, {"error", written.error()}});
  }
  if (first) {
    log::error(kPoolLogTarget,
               "a put-back of the clone's shared files is pending; nothing in the clone is taken "
               "as the user's until it succeeds",
               {{"workdir", state.name()}, {"holder", holder}, {"error", error}});
  }
  schedule_retry_in(state, pending.backoff);
}

void note_put_back_done(PoolState& state) {
  const bool was_pending =
      state.put_back_pending.has_value() || pending_put_back_on_disk(state.pool_dir);
  if (!was_pending) return;
  std::error_code ec;
  fs::remove(pending_put_back_path(state.pool_dir), ec);
  if (state.put_back_pending) {
    log::info(kPoolLogTarget, "the pending put-back of the clone's shared files succeeded",
              {{"workdir", state.name()}, {"holder", state.put_back_pending->holder}});
  }
  state.put_back_pending.reset();
  // Desks set aside meanwhile were set aside for want of it: tried again at
  // the next lease rather than after their back-off.
  for (auto& [key, retry] : state.set_aside_retry) retry.retry_at = state.clock->now();
}

async::awaitable<void> retry_pending_put_back(PoolState& state, bool only_when_due) {
  if (!state.put_back_pending) co_return;
  if (only_when_due && state.clock->now() < state.put_back_pending->retry_at) co_return;
  const util::Uuid holder = state.put_back_pending->holder;
  const LockKind kind = holder.is_nil() ? LockKind::Session : LockKind::Run;
  (void)co_await try_put_back_shared_config(state, holder, kind);
}

std::string pending_put_back_text(const PoolState& state) {
  if (!state.put_back_pending) return {};
  // The error may quote a recorded value: a URL's user part may be a token.
  return fmt::format("since {}; tried again at each lease and return, and within {} s: {}",
                     util::format_rfc3339(state.put_back_pending->since),
                     state.put_back_pending->backoff.count(),
                     without_url_credentials(state.put_back_pending->error));
}

}  // namespace korvel::workspace
