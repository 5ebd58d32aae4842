/*
 * Takes a deleted runner apart in a fixed order, driven by remove_runner_locally: tables, chat
 * sessions, pending endings, files, config block. The helpers it awaits return nothing and log
 * their own failures, so a failed step does not hold up the next. The single answer of
 * work_has_ended decides whether the files may go; the config block is stripped either way. File
 * and config work runs through spawn_blocking, away from the coroutine's own thread.
 */
#include "daemon/runner_removal.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "config/mutate.h"
#include "daemon/hot_add.h"
#include "daemon/runner_loop.h"
#include "platform/atomic_file.h"
#include "state/log_target.h"
#include "state/run_endings.h"
#include "util/async/blocking.h"
#include "util/async/timeout.h"
#include "util/log.h"
#include "util/path_text.h"
#include "workspace/chat_worktree.h"
#include "workspace/git.h"

namespace korvel::daemon {

namespace log = util::log;

namespace {

constexpr std::string_view kRemovalTarget = state::kSupervisorLogTarget;

// symlink_status looks at the entry itself, so a dangling link still counts as there. The
// error-code form turns a failed lookup into a status instead of an exception.
bool folder_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// True when both the run and the chat session have ended within the limit.
boost::asio::awaitable<bool> work_has_ended(RunnerRemoval& removal) {
  // A missing signal is skipped, so a runner with no work answers true at once. The received
  // values are ignored: only completion counts. The closure is a named local because the coroutine
  // reads its capture through it while it runs.
  auto wait_both = [&removal]() -> boost::asio::awaitable<void> {
    if (removal.run_done) co_await removal.run_done->recv();
    if (removal.chat_done) co_await removal.chat_done->recv();
    if (removal.chat_drain) co_await removal.chat_drain->wait_idle();
  };
  // One limit covers all three waits, and taking them in turn costs no more than the slowest. A
  // run ending after 10s and a chat after 25s make a wait of 25s, within the 30s.
  auto ended = co_await async::with_timeout(wait_both(), kRemovalWorkLimit);
  co_return ended;
}

// The qualified call below is to the workspace function of the same name, not a recursion. The
// quarantine lies beside data_dir, so work moved there outlives the deletion of the folder that
// follows.
boost::asio::awaitable<void> remove_chat_worktree(const std::filesystem::path& repo,
                                                  const std::filesystem::path& data_dir) {
  const std::filesystem::path chat = workspace::chat_worktree_root(data_dir);
  if (!folder_exists(chat)) co_return;
  auto removing =
      workspace::remove_chat_worktree(repo, chat, removed_chat_quarantine_dir(data_dir));
  co_await std::move(removing);
}

boost::asio::awaitable<void> delete_runner_folder(const std::filesystem::path& dir) {
  // A folder that is already gone counts as deleted and logs nothing.
  if (!folder_exists(dir)) co_return;
  auto remove = [dir]() -> Status {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) return Err(Error(ec.message()));
    return ok_status();
  };
  Status deleted = co_await async::spawn_blocking(remove);
  if (!deleted.ok()) {
    log::warn(kRemovalTarget, fmt::format("failed to delete {}: {} (file removal is best-effort)",
                                          util::path_to_utf8(dir), deleted.error().full()));
  }
}

// The runner's records go with it, and with them every ending of its runs the
// cloud has not taken: those are sent first (bounded), and each one that is
// still not taken is named, since the cloud will go on showing its run as
// running.
boost::asio::awaitable<void> deliver_endings_before_removal(const RunnerRemoval& removal) {
  // prepare_runner_instance creates endings only for a runner with a cloud link; without them
  // there is nothing to deliver.
  const std::shared_ptr<state::RunEndings>& endings = removal.outbound.endings;
  if (!endings) co_return;
  // Adds the endings recorded in the runner's folder to those already held in memory, so one pass
  // covers both.
  auto recorded = [dir = removal.data_dir] { return state::pending_run_endings(dir); };
  for (const util::Uuid& id : co_await async::spawn_blocking(recorded)) endings->add(id);
  if (endings->empty()) co_return;
  const std::string runner = removal.runner_id.to_string();
  log::info(kRemovalTarget,
            fmt::format("waiting up to {}s for the cloud to take the endings of {} run(s) before "
                        "the runner is removed",
                        kRemovalEndingsLimit.count(), endings->ids().size()),
            {{"runner_id", runner}});
  // The timeout's result is dropped because the loop below reads what is still in endings. If two
  // of three are taken before the 10s are up, one warning follows.
  auto pass = state::deliver_pending_endings(endings, removal.outbound);
  (void)co_await async::with_timeout(std::move(pass), kRemovalEndingsLimit);
  for (const util::Uuid& run : endings->ids()) {
    log::warn(kRemovalTarget,
              fmt::format("the cloud has not taken the ending of run {}; it will show that run as "
                          "running",
                          run.to_string()),
              {{"runner_id", runner}, {"run_id", run.to_string()}});
  }
}

// What the folder's deletion drops that the cloud has not confirmed, left for
// the command that asked for the removal to name.
boost::asio::awaitable<void> leave_undelivered_note(const std::filesystem::path& data_dir) {
  auto write = [data_dir] {
    std::string text;
    for (const util::Uuid& run : state::runs_not_confirmed(data_dir)) {
      text += run.to_string() + "\n";
    }
    return platform::write_atomic(removal_undelivered_note(data_dir), text);
  };
  Status written = co_await async::spawn_blocking(write);
  if (!written.ok()) {
    // A note that could not be written does not stop the deletion.
    log::warn(kRemovalTarget, "could not leave the removal's list of undelivered runs",
              {{"file", util::path_to_utf8(removal_undelivered_note(data_dir))},
               {"error", written.error().full()}});
  }
}

}  // namespace

// += extends the last component, where / would make a child: data/runners/42 gives
// data/runners/42.undelivered. data_dir must not end in a separator, or its filename is empty and
// the note lands inside the folder.
std::filesystem::path removal_undelivered_note(const std::filesystem::path& data_dir) {
  std::filesystem::path name = data_dir.filename();
  name += ".undelivered";
  return data_dir.parent_path() / name;
}

std::filesystem::path removed_chat_quarantine_dir(const std::filesystem::path& data_dir) {
  std::filesystem::path name = data_dir.filename();
  name += ".chat-quarantine";
  return data_dir.parent_path() / name;
}

// An id that matches no entry leaves the config as it is and still succeeds, so stripping the same
// runner twice does no harm.
Status strip_runner_block(config::Config& config, const util::Uuid& runner_id) {
  std::erase_if(config.runner,
                [&runner_id](const config::RunnerConfig& r) { return r.runner_id == runner_id; });
  return ok_status();
}

boost::asio::awaitable<void> strip_runner_from_config(config::Paths paths, util::Uuid runner_id,
                                                      std::string name) {
  const std::string id = runner_id.to_string();
  auto strip = [paths, runner_id]() -> Result<config::Config> {
    return config::mutate_config(
        paths, [&runner_id](config::Config& c) { return strip_runner_block(c, runner_id); });
  };
  // Lives outside the try so the result can be used after it. Two kinds of failure are told apart:
  // an exception from the job, and an error returned by mutate_config.
  std::optional<Result<config::Config>> saved;
  try {
    saved = co_await async::spawn_blocking(strip);
  } catch (const std::exception& e) {
    log::warn(kRemovalTarget, fmt::format("config-strip task panicked: {}", e.what()));
    co_return;
  }
  if (!saved->ok()) {
    log::warn(kRemovalTarget,
              fmt::format("failed to strip [[runner]] block from config.toml: {}. Run `korvel "
                          "runner remove --local-only --yes {}` to clean it up by hand; otherwise "
                          "the next daemon restart will re-Hello this id.",
                          saved->error().full(), name),
              {{"runner", name}, {"runner_id", id}});
    co_return;
  }
  const std::size_t remaining = (*saved)->runner.size();
  log::info(kRemovalTarget, "stripped [[runner]] block from config.toml",
            {{"runner", name}, {"runner_id", id}, {"remaining", remaining}});
  if (remaining == 0) {
    log::warn(kRemovalTarget,
              "config.toml has no remaining runners; run `korvel uninstall` to remove the "
              "korvel.service systemd unit if you no longer need the daemon on this host.");
  }
}

// Taken by value, so this coroutine's frame owns the signals and handles that the helpers borrow
// by reference.
boost::asio::awaitable<void> remove_runner_locally(RunnerRemoval removal) {
  // Out of the tables first: the status stops listing the runner and nothing
  // reaches its mailbox any more.
  auto deactivating = deactivate_runner(removal.handles, removal.runner_id, removal.record);
  co_await std::move(deactivating);
  removal.handles.ended->erase(removal.runner_id);
  if (removal.chat_drain) removal.chat_drain->request("runner_removed", "runner removed");

  // Set before the wait, so the mark is in place when the cancelled run ends.
  if (removal.outbound.endings) removal.outbound.endings->set_removing();
  const bool ended = co_await work_has_ended(removal);
  // Comes after the wait so that the ending of the run just cancelled can be among those sent. It
  // runs even when the limit has passed.
  co_await deliver_endings_before_removal(removal);
  if (ended) {
    if (removal.repo) co_await remove_chat_worktree(*removal.repo, removal.data_dir);
    // Written after the delivery, so it lists what is still unconfirmed, and before the deletion,
    // because the list is read from this folder.
    if (removal.asked_here && folder_exists(removal.data_dir)) {
      co_await leave_undelivered_note(removal.data_dir);
    }
    co_await delete_runner_folder(removal.data_dir);
  } else {
    log::warn(kRemovalTarget, fmt::format("runner {} still has work ending after {}s; keeping {}",
                                          removal.runner_id.to_string(), kRemovalWorkLimit.count(),
                                          util::path_to_utf8(removal.data_dir)));
  }
  auto stripping = strip_runner_from_config(removal.handles.paths, removal.runner_id, removal.name);
  co_await std::move(stripping);
  // Follows the strip, so a successful one is already in config.toml when the shared configuration
  // is refreshed.
  co_await refresh_shared_config(removal.handles);
}

}  // namespace korvel::daemon
