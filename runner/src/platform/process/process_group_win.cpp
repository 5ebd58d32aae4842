#include "platform/process/process_group.h"

// Windows keeps an agent's processes in a job object, which the Windows half
// will record; until then no group is known and none is ended.
namespace korvel::platform {

std::optional<std::uint64_t> process_start_ticks(std::int64_t) { return std::nullopt; }

std::int64_t process_group_of(std::int64_t) { return -1; }

bool kill_recorded_group(std::int64_t, std::uint64_t) { return false; }

}  // namespace korvel::platform
