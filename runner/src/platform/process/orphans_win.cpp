#include <atomic>

#include "platform/process/orphans.h"
#include "platform/unsupported.h"
#include "util/uuid.h"

// The agents' processes will be kept in a job object, which ends whatever they
// start with them; until that half is built nothing escaped is found, and the
// adoption of orphans, which Windows has no notion of, fails by name.
namespace korvel::platform {

std::string new_lineage_tag() {
  static const std::string process_tag = util::Uuid::new_v4().to_string();
  static std::atomic<std::uint64_t> next{0};
  return process_tag + "-" + std::to_string(++next);
}

Status adopt_orphaned_descendants() {
  return Err(not_supported_yet("adopting the orphans of an agent's processes"));
}

std::size_t end_lineage(std::string_view, std::chrono::steady_clock::duration) { return 0; }

std::size_t end_every_lineage(std::chrono::steady_clock::duration) { return 0; }

}  // namespace korvel::platform
