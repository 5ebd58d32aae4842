// Line reading of the ACP kinds' standard output: one JSON value per line.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agents/core/output_line_cap.h"
#include "platform/process/pipe.h"
#include "util/async/channel.h"

namespace korvel::agent {

// Lines longer than this are parsed on the runtime's blocking pool.
inline constexpr std::size_t kAcpOffloadedParseBytes = 1u << 20;

struct AcpLine {
  enum class Kind {
    kValue,       // `value` holds the parsed line
    kUnparsable,  // `text` is the trimmed line, `error` the parse fault
    kEnd,         // end of the stream
    kReadError,   // `error` says why (a line over the cap too); the reader stops
  };
  Kind kind = Kind::kEnd;
  nlohmann::json value;
  std::string text;
  std::string error;
};

// Reads lines until one that is not blank after trimming, or the end. A line
// that is not valid UTF-8 is unparsable ("invalid UTF-8 at byte N of M");
// only white space may follow the JSON value.
boost::asio::awaitable<AcpLine> read_acp_line(platform::PipeReader& pipe, std::string& buffer);

// What one ACP kind's reader logs its warnings as.
struct AcpReaderTexts {
  std::string_view program;     // "grok", "acpx"
  std::string_view unparsable;  // what a bad line is called: "non-JSON line", …
  std::string_view log_target;
};

// Logs "<program> stdout read error: <error>".
void warn_acp_read_error(const AcpReaderTexts& texts, std::string_view error);
// Logs "<program> emitted <unparsable> (<error>): <line>".
void warn_acp_unparsable(const AcpReaderTexts& texts, std::string_view error,
                         std::string_view line);

// Reads `pipe` line by line, turning each JSON value into a frame with
// `to_frame` and queueing it, waiting for room. A line that is no JSON is
// warned about and skipped; the reader ends at the end of the output, a read
// error (warned) or when the receiver is gone.
template <typename Frame, typename ToFrame>
boost::asio::awaitable<void> read_acp_stdout(platform::PipeReader pipe, async::Sender<Frame> frames,
                                             AcpReaderTexts texts, ToFrame to_frame) {
  std::string buffer;
  for (;;) {
    AcpLine line = co_await read_acp_line(pipe, buffer);
    switch (line.kind) {
      case AcpLine::Kind::kEnd:
        co_return;
      case AcpLine::Kind::kReadError:
        warn_acp_read_error(texts, line.error);
        frames.note_end(line.error);
        co_return;
      case AcpLine::Kind::kUnparsable:
        warn_acp_unparsable(texts, line.error, line.text);
        continue;
      case AcpLine::Kind::kValue: {
        Frame frame = to_frame(std::move(line.value));
        if (!co_await frames.send(std::move(frame))) co_return;
        continue;
      }
    }
  }
}

}  // namespace korvel::agent
