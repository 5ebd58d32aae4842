// The Linux half of the child's pipes: a descriptor, which can move to the
// context of the task that reads it.
#include <errno.h>

#include <boost/asio/error.hpp>

#include "platform/os_error.h"
#include "platform/process/pipe_stream.h"
#include "util/async/runtime_home.h"

namespace korvel::platform::detail {

namespace asio = boost::asio;

bool pipe_ended(const boost::system::error_code& ec) { return ec == asio::error::eof; }

// A wait completes on the reactor of the descriptor's context. The runtime
// runs one io_context per worker, and the task reading a child's output is
// seldom the one that spawned the child: the descriptor moves to the reader's
// context before it waits, so a read wakes its task on the thread that saw the
// data instead of crossing to another worker each time. Safe here because a
// reader has no operation pending between its reads.
void follow_reader(PipeStream& stream, const asio::any_io_executor& reader) {
  auto& own = asio::query(stream.get_executor(), asio::execution::context);
  if (!stream.is_open() ||
      !async::detail::sibling_contexts(own, asio::query(reader, asio::execution::context))) {
    return;
  }
  PipeStream moved(reader);
  boost::system::error_code ec;
  const int fd = stream.release();
  moved.assign(fd, ec);
  if (ec) {
    stream.assign(fd, ec);  // it stays where it was, only slower
    return;
  }
  stream = std::move(moved);
}

Error closed_pipe_error() { return os_error(EPIPE); }

}  // namespace korvel::platform::detail
