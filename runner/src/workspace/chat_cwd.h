// The working directory of a chat session's agent.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/async/waker.h"
#include "util/result.h"
#include "util/uuid.h"
#include "workspace/pool.h"

namespace korvel::workspace {

// What the chat code needs of a runner's runtime record.
struct ChatRunner {
  util::Uuid id;
  std::filesystem::path data_dir;      // the runner's own folder (runner_data_dir)
  std::filesystem::path working_dir;   // the working directory of a runner without a pool
  std::optional<std::string> workdir;  // the [[workdir]] it works from, if any
  // That work directory's pool, when the daemon holds one.
  std::optional<WorktreePool> pool;
};

// A pooled runner chats in its chat worktree (made or reused, then put on the
// session's branch), which the session holds the pool for first
// (WorktreePool::hold_for_chat); a runner without a pool in its working_dir
// (created when missing). A requested directory, absolute or relative to that, must lie
// inside it: "chat cwd is outside runner workspace".
async::awaitable<Result<std::filesystem::path>> resolve_chat_cwd(
    ChatRunner runner, util::Uuid session_id, std::optional<std::string> requested);

// The requested directory checked against `chosen`: the lexically normalised
// candidate when it lies inside `chosen`. Both are compared after resolving
// symbolic links (as far as the candidate exists), so a link inside `chosen`
// that points elsewhere does not pass.
Result<std::filesystem::path> contain_chat_cwd(const std::filesystem::path& chosen,
                                               std::string_view requested);

}  // namespace korvel::workspace
