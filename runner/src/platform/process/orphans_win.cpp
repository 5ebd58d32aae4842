#include <atomic>

#include "platform/process/orphans.h"
#include "util/uuid.h"

// An agent and everything it starts share the agent's job object (child_win.cpp),
// which ends them all when the agent's handle goes or the daemon dies: there is
// no orphan to adopt and nothing escaped to look for. The tags are still handed
// out, so that the agents' environment is the same on both systems.
namespace korvel::platform {

std::string new_lineage_tag() {
  static const std::string process_tag = util::Uuid::new_v4().to_string();
  static std::atomic<std::uint64_t> next{0};
  return process_tag + "-" + std::to_string(++next);
}

Status adopt_orphaned_descendants() { return {}; }

std::size_t end_lineage(std::string_view, std::chrono::steady_clock::duration) { return 0; }

std::size_t end_every_lineage(std::chrono::steady_clock::duration) { return 0; }

}  // namespace korvel::platform
