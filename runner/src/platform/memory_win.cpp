#include "platform/memory.h"

namespace korvel::platform {

// The Windows heap returns large blocks to the system by itself.
void return_large_blocks_to_system(std::size_t) {}

// The process heap is already one heap for every thread.
void share_one_heap_between_threads() {}

}  // namespace korvel::platform
