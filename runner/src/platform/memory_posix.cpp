#include <malloc.h>

#include "platform/memory.h"

namespace korvel::platform {

void return_large_blocks_to_system(std::size_t threshold) {
  // Setting the thresholds also turns off their adjustment at run time.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(threshold));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(threshold * 2));
}

void share_one_heap_between_threads() { ::mallopt(M_ARENA_MAX, 1); }

}  // namespace korvel::platform
