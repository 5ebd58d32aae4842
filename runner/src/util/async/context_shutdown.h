// The order in which a Runtime shuts down the services of its io_contexts
// before it destroys any of them, which each system's completion model
// decides.
#pragma once

#include <vector>

namespace boost::asio {
class io_context;
}

namespace korvel::async::detail {

// Calls `shut_down` once for every context of `contexts` ([0] is the runtime's
// own) and returns when all have returned. On Linux one after the other, in
// order. On Windows a context's shutdown waits until every overlapped
// operation counted as its work has completed, and an operation on a handle
// of another context completes only once that context's shutdown closes the
// handle: there each runs on a thread of its own, and one whose work another
// brought to nothing is woken (a no-op posted) to see it.
void shut_down_contexts(const std::vector<boost::asio::io_context*>& contexts,
                        void (*shut_down)(boost::asio::io_context&));

}  // namespace korvel::async::detail
