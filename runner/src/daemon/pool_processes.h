// What a work dir's pool asks before it takes a change of the user's clone as
// the user's: whether some process that an agent working for the pool started
// still lives, whatever became of its run or chat.
#pragma once

#include <filesystem>

#include "config/paths.h"
#include "config/workdir_config.h"
#include "workspace/pool_state.h"

namespace korvel::daemon {

// Agents of the pool work in its desks and in the chat worktrees of the
// runners bound to the work dir. Those runners are read from the
// configuration when asked, so a runner added to the work dir later counts;
// a configuration that cannot be read counts every runner's chats. Blocking.
workspace::ProcessesAlive pool_processes_alive(const config::Paths& paths,
                                               const config::WorkdirConfig& workdir,
                                               const std::filesystem::path& worktrees_root);

}  // namespace korvel::daemon
