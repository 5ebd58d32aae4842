// The Windows half of the child's pipes: overlapped named pipes whose
// completions arrive through the I/O completion port of the context they were
// opened on.
#include <windows.h>

#include <boost/asio/error.hpp>

#include "platform/asio_error.h"
#include "platform/process/pipe_stream.h"

namespace korvel::platform::detail {

namespace asio = boost::asio;

// A writer that closed its end shows as a broken pipe, not as end of file.
bool pipe_ended(const boost::system::error_code& ec) {
  return ec == asio::error::eof ||
         (ec.category() == asio::error::get_system_category() &&
          (ec.value() == ERROR_BROKEN_PIPE || ec.value() == ERROR_HANDLE_EOF ||
           ec.value() == ERROR_PIPE_NOT_CONNECTED));
}

// A handle joins one completion port for its life, so unlike the Linux half a
// reader never moves to the context of the task that reads it: a completion
// wakes the reading task through its own executor instead.
void follow_reader(PipeStream&, const asio::any_io_executor&) {}

Error closed_pipe_error() { return asio_error(asio::error::broken_pipe); }

}  // namespace korvel::platform::detail
