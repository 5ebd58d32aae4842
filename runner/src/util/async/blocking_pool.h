// The blocking pool's tuning and census (see blocking.h), for tests.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>

namespace korvel::async::detail {

// How long a blocking thread waits for a job before it ends (2 s by default).
void set_blocking_idle_linger(std::chrono::milliseconds linger);

// The pool's threads as they are, none joined by asking: those running (busy
// or waiting for a job) and those that have ended but are not yet joined.
struct BlockingThreads {
  std::size_t running = 0;
  std::size_t ended_unjoined = 0;
};
BlockingThreads blocking_threads(const boost::asio::any_io_executor& ex);

}  // namespace korvel::async::detail
