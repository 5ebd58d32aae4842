// The parent's ends of a child's piped standard streams.
//
// Each end belongs to one task at a time. Operations can be cancelled (a losing
// select branch, a time-out): they then throw operation_aborted, as every wait of
// the async runtime does. A cancelled read_line keeps the bytes it had already
// taken and hands them out with the next call, so racing a read against
// something else loses no data.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace korvel::platform {

// The parent's end of a pipe as the system names it: a descriptor on Linux, a
// HANDLE (opened for overlapped I/O) on Windows.
#ifdef _WIN32
using NativePipe = void*;
#else
using NativePipe = int;
#endif

enum class LineRead {
  kLine,       // a whole line (without its "\n"; a last line may lack the "\n")
  kTruncated,  // a line longer than the cap: its first max_bytes bytes; the rest was skipped
  kEnd,        // end of the stream, nothing read
};

class PipeReader {
 public:
  // Takes ownership of `pipe`.
  PipeReader(boost::asio::any_io_executor executor, NativePipe pipe);
  PipeReader(PipeReader&&) noexcept;
  PipeReader& operator=(PipeReader&&) noexcept;
  ~PipeReader();

  // Reads the next line into `line` (replacing its content). Lines are cut at
  // "\n" only; a "\r" before it stays. At most `max_bytes` bytes of one line are
  // kept, so memory stays bounded whatever the child writes.
  boost::asio::awaitable<Result<LineRead>> read_line(std::string& line, std::size_t max_bytes);

  // Reads at most out.size() bytes; 0 means end of stream.
  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<char> out);

  // Closes the pipe; a child that goes on writing gets EPIPE.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class PipeWriter {
 public:
  // Takes ownership of `pipe`.
  PipeWriter(boost::asio::any_io_executor executor, NativePipe pipe);
  PipeWriter(PipeWriter&&) noexcept;
  PipeWriter& operator=(PipeWriter&&) noexcept;
  ~PipeWriter();

  // Writes all of `data`. Fails with a broken pipe error once the child has
  // closed its end (SIGPIPE is ignored by spawn, so the write cannot kill us).
  // When cancelled part-way, an unknown prefix of `data` has been written.
  boost::asio::awaitable<Status> write_all(std::string_view data);

  // Closes the pipe: the child sees the end of its input.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::platform
