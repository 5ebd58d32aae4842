// Carrying out locally a runner the cloud has deleted: after its runner loop has
// cancelled the run and asked the chat session to close, the runner leaves the
// daemon's tables, its files go once its work has ended, and its [[runner]]
// block is stripped from config.toml. Every step is best-effort: a failed step
// is logged and the next one runs. Nothing is sent to the cloud; it knows.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "config/config.h"
#include "config/paths.h"
#include "state/runner_instance.h"
#include "util/async/oneshot.h"
#include "util/result.h"
#include "util/uuid.h"

namespace korvel::daemon {

// How long the removal waits for the cancelled run and the closing chat
// session before it deletes the runner's folder.
inline constexpr std::chrono::seconds kRemovalWorkLimit{30};
// How long the removal tries to deliver the runner's endings the cloud has
// not taken (its last run's among them) before its records go with its folder.
inline constexpr std::chrono::seconds kRemovalEndingsLimit{10};

struct RunnerRemoval {
  state::DaemonHandles handles;
  util::Uuid runner_id;
  // The instance's record, so that only that instance is taken out; null:
  // whichever instance the tables hold under runner_id.
  std::shared_ptr<const state::StateRecord> record;
  std::string name;
  std::filesystem::path data_dir;             // data/runners/<runner id>
  std::optional<std::filesystem::path> repo;  // the work directory's clone, when pooled
  // Completion signals of the run and the chat session still ending (if any).
  std::optional<async::OneshotReceiver<bool>> run_done;
  std::optional<async::OneshotReceiver<bool>> chat_done;
  // The runner's chat drain: the desktop's sessions on the runner end with it.
  std::shared_ptr<state::ChatDrain> chat_drain;
  // The runner's link, whose endings the cloud has not taken are delivered
  // before the runner's records go.
  state::OutboundSender outbound;
  // Asked for on this machine (korvel runner remove): a command waits for the
  // removal, and names what it could not deliver (removal_undelivered_note).
  bool asked_here = false;
};

// Where the removal moves a chat worktree whose work it could not keep in a
// ref: "<runner id>.chat-quarantine" beside the runner's folder, which goes.
std::filesystem::path removed_chat_quarantine_dir(const std::filesystem::path& data_dir);

// Where a removal that deletes the runner's folder leaves the runs of it the
// cloud has not had the last word on (state::runs_not_confirmed), one id a
// line: "<runner id>.undelivered" beside the folder. Written (empty when
// there are none) before the folder goes; the command that asked for the
// removal names each and removes the file.
std::filesystem::path removal_undelivered_note(const std::filesystem::path& data_dir);

// Takes the runner out of the daemon's tables, ends its chat sessions (the
// cloud's and the desktop's, each saving its work), waits (at most
// kRemovalWorkLimit) for them and its run to end, delivers the runner's
// endings the cloud has not taken (at most kRemovalEndingsLimit; each one it
// could not is named, with what the cloud will show), then removes a pooled
// runner's chat worktree with its uncommitted work kept in a ref (or, failing
// that, the folder moved to removed_chat_quarantine_dir), deletes the
// runner's folder and strips its block. Work that is still running at the limit keeps the folder (its
// agent may still write there); the warning names it.
boost::asio::awaitable<void> remove_runner_locally(RunnerRemoval removal);

// The change that drops every [[runner]] entry with `runner_id`, keeping the
// order of the others.
Status strip_runner_block(config::Config& config, const util::Uuid& runner_id);

// mutate_config with strip_runner_block on the blocking pool; logs the outcome
// (the remaining runner count, or the manual clean-up command).
boost::asio::awaitable<void> strip_runner_from_config(config::Paths paths, util::Uuid runner_id,
                                                      std::string name);

}  // namespace korvel::daemon
