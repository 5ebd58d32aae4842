// The parent's end of a pipe as an Asio stream, and the little that reading
// and writing it asks of the system's half (pipe_posix.cpp, pipe_win.cpp).
// The buffering and the stream logic of PipeReader and PipeWriter are the
// same on both systems (pipe.cpp).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include "util/result.h"

#ifdef _WIN32
#include <boost/asio/windows/stream_handle.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

namespace korvel::platform::detail {

// A descriptor on Linux; an overlapped HANDLE on Windows, whose completions
// arrive through the completion port of the context it was opened on.
#ifdef _WIN32
using PipeStream = boost::asio::windows::stream_handle;
#else
using PipeStream = boost::asio::posix::stream_descriptor;
#endif

// Whether a read's completion means the writer has gone: the end of the
// stream, however the system reports it.
bool pipe_ended(const boost::system::error_code& ec);

// Called before each read: lets the stream move to the context of the task
// that reads it, where the system allows that.
void follow_reader(PipeStream& stream, const boost::asio::any_io_executor& reader);

// The error of a write to a pipe that was closed already.
Error closed_pipe_error();

}  // namespace korvel::platform::detail
