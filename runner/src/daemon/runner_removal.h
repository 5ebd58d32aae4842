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

struct RunnerRemoval {
  state::DaemonHandles handles;
  util::Uuid runner_id;
  std::string name;
  std::filesystem::path data_dir;             // data/runners/<runner id>
  std::optional<std::filesystem::path> repo;  // the work directory's clone, when pooled
  // Completion signals of the run and the chat session still ending (if any).
  std::optional<async::OneshotReceiver<bool>> run_done;
  std::optional<async::OneshotReceiver<bool>> chat_done;
};

// Takes the runner out of the daemon's tables, waits (at most
// kRemovalWorkLimit) for its run and chat session to end, then removes a
// pooled runner's chat worktree, deletes the runner's folder and strips its
// block. Work that is still running at the limit keeps the folder (its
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
