// How a long-running process hands memory back to the system.
#pragma once

#include <cstddef>

namespace korvel::platform {

// Makes blocks of `threshold` bytes and more come straight from the system
// and go straight back when freed. The C library otherwise raises that bound
// after each large block is freed, so that a burst of large buffers (long
// request lines from many clients at once) stays resident after they are
// gone. For the daemon, called once at start.
void return_large_blocks_to_system(std::size_t threshold = 256 * 1024);

}  // namespace korvel::platform
