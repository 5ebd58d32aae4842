// Line reading of the ACP kinds' standard output: one JSON value per line.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/process/pipe.h"

namespace korvel::agent {

// Far above any real frame; a longer line is reported as unparsable rather
// than letting an agent grow our memory without bound.
inline constexpr std::size_t kAcpMaxLineBytes = 64u << 20;

struct AcpLine {
  enum class Kind {
    kValue,       // `value` holds the parsed line
    kUnparsable,  // `text` is the trimmed line, `error` the parse fault
    kEnd,         // end of the stream
    kReadError,   // `error` says why; the reader stops
  };
  Kind kind = Kind::kEnd;
  nlohmann::json value;
  std::string text;
  std::string error;
};

// Reads lines until one that is not blank after trimming, or the end. A line
// that is not valid UTF-8 is a read error ("stream did not contain valid
// UTF-8"); only white space may follow the JSON value.
boost::asio::awaitable<AcpLine> read_acp_line(platform::PipeReader& pipe, std::string& buffer);

}  // namespace korvel::agent
