// Builds the response head from the header lines curl hands over one at a time:
// the status line, the fields, and the blank line that ends the block. Interim
// (1xx) blocks are skipped, and lines after the final block (trailers) ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/http/request.h"

namespace korvel::platform::http {

// "HTTP/1.1 404 Not Found" -> 404; "HTTP/2 200" -> 200; nullopt if not a status line.
std::optional<std::uint16_t> parse_status_line(std::string_view line);

class HeadParser {
 public:
  enum class Step { More, Complete, Ignored };

  // One line, with or without its line ending.
  Step feed(std::string_view line);

  bool complete() const { return complete_; }
  std::uint16_t status() const { return status_; }
  const std::vector<Header>& headers() const { return headers_; }
  std::vector<Header> take_headers() { return std::move(headers_); }

 private:
  bool in_block_ = false;
  bool complete_ = false;
  std::uint16_t status_ = 0;
  std::vector<Header> headers_;
};

}  // namespace korvel::platform::http
