// A pipe of the system's own kind, made by a test to stand where a child's
// standard stream would: its ends are what platform::PipeReader and
// PipeWriter take (descriptors on Linux; on Windows handles opened for
// overlapped I/O, as the process layer makes them).
#pragma once

#include <string>

namespace korvel::testing {

#ifdef _WIN32
using NativePipeEnd = void*;
#else
using NativePipeEnd = int;
#endif

struct NativePipe {
  NativePipeEnd read_end;
  NativePipeEnd write_end;
};

// Throws std::runtime_error when the system makes none.
NativePipe make_native_pipe();
// Writes all of `bytes` into a write end, waiting while the pipe is full.
void write_native(NativePipeEnd end, const std::string& bytes);
void close_native(NativePipeEnd end);

}  // namespace korvel::testing
