// The standard-output reader of the stream-JSON agents: lines to frames on a
// bounded channel, with the decoding rules all three kinds follow.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agents/core/output_line_cap.h"
#include "platform/process/pipe.h"
#include "util/async/blocking.h"
#include "util/async/channel.h"
#include "util/result.h"

namespace korvel::agent {


// The texts of one kind's reader.
struct StreamJsonReaderTexts {
  std::string_view program;     // "claude", "cursor-agent", "muse exec"
  std::string_view format;      // "stream-json", or "json" for Muse Code
  std::string_view log_target;  // "korvel::claude_code::process", …
};

// The next trimmed, non-empty line into `line`: true; false at the end of the
// stream. A read error is an error, and so is a line over the cap
// (kAgentLineOverCap). A line that is not UTF-8 ("invalid UTF-8 at byte N of
// M") is warned about and skipped.
boost::asio::awaitable<Result<bool>> next_stream_json_line(platform::PipeReader& pipe,
                                                           std::string& line,
                                                           const StreamJsonReaderTexts& texts);

// Logs "<program> emitted unparsable <format> (<error>): <line>".
void warn_unparsable_line(const StreamJsonReaderTexts& texts, const Error& error,
                          std::string_view line);
// Logs "<program> stdout read error: <error>".
void warn_stdout_read_error(const StreamJsonReaderTexts& texts, const Error& error);

// One line to a frame: the decoded frame; after a decoding failure (warned)
// the `unknown` frame of the plain value, or nothing when the line is not
// JSON at all.
template <typename Frame, typename Decode, typename Unknown>
std::optional<Frame> decode_stream_json_line(std::string_view line, Decode decode, Unknown unknown,
                                             const StreamJsonReaderTexts& texts);

// Lines longer than this are decoded on the runtime's blocking pool.
inline constexpr std::size_t kStreamJsonOffloadedParseBytes = 1024 * 1024;

// Reads `pipe` until its end, a read error (warned) or the receiver's end,
// sending each frame and waiting while the channel is full.
template <typename Frame, typename Decode, typename Unknown>
boost::asio::awaitable<void> read_stream_json_stdout(platform::PipeReader pipe,
                                                     async::Sender<Frame> frames, Decode decode,
                                                     Unknown unknown, StreamJsonReaderTexts texts);

}  // namespace korvel::agent

#include "agents/core/stream_json.h"

namespace korvel::agent {

template <typename Frame, typename Decode, typename Unknown>
std::optional<Frame> decode_stream_json_line(std::string_view line, Decode decode, Unknown unknown,
                                             const StreamJsonReaderTexts& texts) {
  Result<nlohmann::json> value = stream_json::parse_line(line);
  if (!value.ok()) {
    warn_unparsable_line(texts, value.error(), line);
    return std::nullopt;
  }
  Result<Frame> frame = decode(*value);
  if (frame.ok()) return std::move(frame).value();
  warn_unparsable_line(texts, frame.error(), line);
  return unknown(std::move(value).value());
}

template <typename Frame, typename Decode, typename Unknown>
boost::asio::awaitable<void> read_stream_json_stdout(platform::PipeReader pipe,
                                                     async::Sender<Frame> frames, Decode decode,
                                                     Unknown unknown, StreamJsonReaderTexts texts) {
  std::string line;
  for (;;) {
    Result<bool> next = co_await next_stream_json_line(pipe, line, texts);
    if (!next.ok()) {
      warn_stdout_read_error(texts, next.error());
      frames.note_end(next.error().message());
      co_return;
    }
    if (!*next) co_return;
    std::optional<Frame> frame;
    if (line.size() > kStreamJsonOffloadedParseBytes) {
      // A large line is decoded on the blocking pool, so that it never holds
      // up the worker threads other runners share.
      auto decode_large = [&] {
        return decode_stream_json_line<Frame>(line, decode, unknown, texts);
      };
      frame = co_await async::spawn_blocking(std::move(decode_large));
    } else {
      frame = decode_stream_json_line<Frame>(line, decode, unknown, texts);
    }
    if (!frame) continue;
    if (!co_await frames.send(std::move(*frame))) co_return;
  }
}

}  // namespace korvel::agent
