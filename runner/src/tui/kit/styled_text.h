// Styled text: spans of one style making up lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tui/kit/cell_buffer.h"

namespace korvel::tui::kit {

struct Span {
  std::string text;
  Style style{};
};

struct Line {
  std::vector<Span> spans;
  Style style{};  // laid under every span
  // When the line wraps, the rows after its first start this many columns in,
  // under where its text begins (less on a row too narrow for it).
  std::uint16_t hang = 0;

  Line() = default;
  Line(std::string text, Style s = {}) : spans{Span{std::move(text), {}}}, style(s) {}  // NOLINT
  Line(std::vector<Span> sp, Style s = {}) : spans(std::move(sp)), style(s) {}
  std::size_t width() const;
};

// Draws `line` from (x, y), at most `max_width` columns, each span with the
// base style patched by the line's and then the span's. Returns the column
// after the last written.
std::uint16_t draw_line(Buffer& buf, std::uint16_t x, std::uint16_t y, const Line& line,
                        std::size_t max_width, const Style& base = {});

}  // namespace korvel::tui::kit
