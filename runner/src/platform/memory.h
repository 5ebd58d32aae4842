// How a long-running process hands memory back to the system.
#pragma once

#include <cstddef>

namespace korvel::platform {

// Makes blocks of `threshold` bytes and more come straight from the system
// and go straight back when freed. The C library otherwise raises that bound
// after each large block is freed, so that a burst of large buffers (long
// request lines from many clients at once) stays resident after they are
// gone. Called once at start by the daemon, and by the terminal UI, whose
// frames grow with the window and must not stay resident once it shrinks.
void return_large_blocks_to_system(std::size_t threshold = 256 * 1024);

// Makes the threads that allocate from now on share one heap. The C library
// otherwise gives threads heaps of their own as they contend (up to eight per
// processor), each with its own free and padding pages: in an idle daemon each
// worker's and each blocking-pool thread's heap held such pages, so memory grew
// with the runners spread over them. The daemon's threads allocate little at a
// time, and their per-thread caches serve most small blocks without the shared
// heap's lock. For the daemon, called once at start.
void share_one_heap_between_threads();

}  // namespace korvel::platform
