/*
 * Builds a check that looks for live processes by folder, the pool's first and then chat worktree
 * roots, stopping at the first hit.
 */
#include "daemon/pool_processes.h"

#include <system_error>

#include "config/config_file.h"
#include "platform/process/orphans.h"
#include "workspace/chat_worktree.h"
#include "workspace/startup.h"

namespace korvel::daemon {

workspace::ProcessesAlive pool_processes_alive(const config::Paths& paths,
                                               const config::WorkdirConfig& workdir,
                                               const std::filesystem::path& worktrees_root) {
  // Captures copies, so the closure can outlive the arguments; the pool folder is fixed here,
  // while the runners are looked up on each call.
  return [paths, name = workdir.name, pool = workspace::pool_folder(workdir, worktrees_root)] {
    if (platform::lineage_alive_under(pool)) return true;
    Result<config::Config> config = config::load_config(paths);
    if (config.ok()) {
      for (const config::RunnerConfig& runner : config->runner) {
        if (runner.workdir != name) continue;
        const auto chats =
            workspace::chat_worktree_root(config::runner_data_dir(paths, runner.runner_id));
        if (platform::lineage_alive_under(chats)) return true;
      }
      return false;
    }
    // With ec, a runners folder that cannot be opened gives an empty loop instead of an exception,
    // and the answer is false.
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(config::runners_data_dir(paths), ec)) {
      if (platform::lineage_alive_under(workspace::chat_worktree_root(entry.path()))) return true;
    }
    return false;
  };
}

}  // namespace korvel::daemon
