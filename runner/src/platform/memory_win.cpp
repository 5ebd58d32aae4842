#include "platform/memory.h"

namespace korvel::platform {

// The Windows heap returns large blocks to the system by itself.
void return_large_blocks_to_system(std::size_t) {}

}  // namespace korvel::platform
