// The blocking pool's tuning (see blocking.h), for tests.
#pragma once

#include <chrono>

namespace korvel::async::detail {

// How long a blocking thread waits for a job before it ends (2 s by default).
void set_blocking_idle_linger(std::chrono::milliseconds linger);

}  // namespace korvel::async::detail
