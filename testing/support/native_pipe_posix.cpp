/*
 * Makes close-on-exec pipes and writes to them in full, continuing after short writes; the caller
 * owns both descriptors and closes each with close_native.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "testing/support/native_pipe.h"

namespace korvel::testing {

NativePipe make_native_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  return {fds[0], fds[1]};
}

void write_native(NativePipeEnd end, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(end, bytes.data() + done, bytes.size() - done);
    // The interrupted call wrote nothing, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("writing into the pipe failed");
    done += static_cast<std::size_t>(n);
  }
}

void close_native(NativePipeEnd end) { ::close(end); }

}  // namespace korvel::testing
