#include "cli/terminal_text.h"

#include <fmt/format.h>

#include <iterator>

#include "util/text.h"

namespace korvel::cli {

std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    util::DecodedChar d = util::decode_utf8_at(text, pos);
    if (!d.valid) {
      // A lone 0x9B byte is CSI to a terminal that is not in UTF-8 mode.
      for (std::size_t i = 0; i < d.length; ++i)
        fmt::format_to(std::back_inserter(out), "\\x{:02X}",
                       static_cast<unsigned char>(text[pos + i]));
    } else if (d.code_point != '\n' && d.code_point != '\t' && util::is_control(d.code_point)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                     static_cast<std::uint32_t>(d.code_point));
    } else {
      out.append(text.substr(pos, d.length));
    }
    pos += d.length;
  }
  return out;
}

}  // namespace korvel::cli
