#include "workspace/chat_cwd.h"

#include <system_error>
#include <vector>

#include "util/path_text.h"
#include "util/text.h"
#include "workspace/chat_worktree.h"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;

// The components of a normalised path without the empty one a trailing
// separator leaves.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

bool lies_within(const fs::path& base, const fs::path& candidate) {
  auto b = components(base);
  auto c = components(candidate);
  if (c.size() < b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i] != c[i]) return false;
  }
  return true;
}

Error outside() { return Error("chat cwd is outside runner workspace"); }

}  // namespace

Result<fs::path> contain_chat_cwd(const fs::path& chosen, std::string_view requested) {
  fs::path req = util::path_from_utf8(requested);
  fs::path candidate = (req.is_absolute() ? req : chosen / req).lexically_normal();
  fs::path base = chosen.lexically_normal();
  if (!lies_within(base, candidate)) return Err(outside());
  // The lexical test alone lets "link/x" through when "link" inside the chosen
  // folder points outside it; the agent would then work there.
  std::error_code ec;
  fs::path real_base = fs::weakly_canonical(base, ec);
  if (ec) return Err(outside());
  fs::path real_candidate = fs::weakly_canonical(candidate, ec);
  if (ec || !lies_within(real_base, real_candidate)) return Err(outside());
  return candidate;
}

async::awaitable<Result<fs::path>> resolve_chat_cwd(ChatRunner runner, util::Uuid session_id,
                                                    std::optional<std::string> requested) {
  fs::path chosen;
  if (runner.pool) {
    const fs::path canonical = runner.pool->canonical();
    fs::path chat_path = chat_worktree_root(runner.data_dir);
    // From here on an agent of this session's may work in the folder: the
    // pool counts it as it counts a leased desk.
    std::string branch = chat_session_branch_name(runner.id, session_id);
    auto held = co_await runner.pool->hold_for_chat(session_id, std::move(branch));
    if (!held.ok()) co_return Err(Error("dedicated chat worktree: " + held.error().full()));
    auto prepared = co_await prepare_chat_worktree(canonical, chat_path);
    if (!prepared.ok()) {
      co_return Err(Error("dedicated chat worktree: " + prepared.error().full()));
    }
    auto started = co_await start_chat_session_branch(canonical, chat_path, runner.id, session_id);
    if (!started.ok()) co_return Err(Error("chat session branch: " + started.error().full()));
    chosen = std::move(chat_path);
  } else if (runner.workdir) {
    co_return Err(
        Error::format("work dir {} has no worktree pool (pool construction failed at "
                      "startup)",
                      util::quoted(*runner.workdir)));
  } else {
    chosen = runner.working_dir;
    std::error_code ec;
    fs::create_directories(chosen, ec);
    if (ec) co_return Err(Error(ec.message()));
  }
  if (!requested) co_return chosen;
  co_return contain_chat_cwd(chosen, *requested);
}

}  // namespace korvel::workspace
