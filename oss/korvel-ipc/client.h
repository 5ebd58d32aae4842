// The desktop's side of a managed daemon's socket.
//
// It speaks the desktop revision of the pipe's message model: the daemon's
// thirteen methods plus the five chat requests, the daemon's nine replies plus
// the seven chat frames, status snapshots without pools. The records, their
// readers and writers and the socket name are the daemon's own (ipc/), so the
// two ends cannot drift apart: a second copy would have to be kept equal to the
// first by hand. What is the desktop's own is which revision it reads, the
// nesting bound of a reply line, and reading further lines of a stream.
//
// The client keeps no state of its own: each operation opens its own
// connection and drops it when done.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/endpoint.h"
#include "ipc/request.h"
#include "ipc/response.h"
#include "util/async/clock.h"
#include "util/result.h"

namespace korvel::desktop_ipc {

using ipc::IpcConnection;
using ipc::Request;
using ipc::Response;

// A reply line may nest arrays and objects this deep, the reply object itself
// being the first level.
inline constexpr int kMaxReplyDepth = 127;

// Decodes one reply line (already trimmed; a blank line is an error): "result"
// and "data" in either order or the array [result, data], any of the sixteen
// replies. Faults carry the reader's text and position.
Result<Response> read_ipc_reply(std::string_view line);

// The reply as compact JSON, "result" first: what the front end receives as
// one chat frame.
std::string serialize_reply(const Response& response);

// One attempt, no waiting for the daemon (see ipc::ipc_connect).
boost::asio::awaitable<Result<IpcConnection>> ipc_connect(boost::asio::any_io_executor executor,
                                                          std::filesystem::path endpoint);

// Writes the request line, reads and decodes one reply. An error reply is a
// reply. Lines the daemon sent after the first stay for read_line. `limit`
// bounds the whole exchange.
boost::asio::awaitable<Result<Response>> ipc_call(IpcConnection& connection, Request request,
                                                  std::optional<async::Duration> limit = {});

// Appends the next line and its "\n" to `out` and returns the number of bytes
// appended; 0 means the daemon closed its end. A last line without "\n" before
// the end of the stream is appended with one. Bytes that are not UTF-8 fail
// with "stream did not contain valid UTF-8".
boost::asio::awaitable<Result<std::size_t>> read_line(IpcConnection& connection, std::string& out);

}  // namespace korvel::desktop_ipc
