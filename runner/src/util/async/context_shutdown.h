// The order in which a Runtime shuts down the services of its io_contexts
// before it destroys any of them, which each system's completion model
// decides.
#pragma once

#include <chrono>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace korvel::async::detail {

// Calls `shut_down` once for every context of `contexts` ([0] is the runtime's
// own) and returns when all have returned, or once `deadline` has passed: the
// result says which ones returned. On Linux one after the other, in order
// (nothing there waits for the system). On Windows a context's shutdown waits
// until every overlapped operation counted as its work has completed, and an
// operation on a handle of another context completes only once that
// context's shutdown closes the handle: there each runs on a thread of its
// own, and one whose work another brought to nothing is woken (a no-op
// posted) to see it. An operation the system never completes (a read on a
// pipe whose other end another process holds open) keeps its context's
// shutdown waiting past the deadline; that thread is left to it.
std::vector<bool> shut_down_contexts(const std::vector<boost::asio::io_context*>& contexts,
                                     void (*shut_down)(boost::asio::io_context&),
                                     std::chrono::steady_clock::time_point deadline);

}  // namespace korvel::async::detail
