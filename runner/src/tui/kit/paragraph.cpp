#include "tui/kit/paragraph.h"

#include <algorithm>

#include "util/text.h"

namespace korvel::tui::kit {
namespace {

// One character with its style, the unit the wrapper moves around.
struct Grapheme {
  std::string text;
  Style style;
  unsigned width;
  bool blank;
};

std::vector<Grapheme> graphemes_of(const Line& line) {
  std::vector<Grapheme> out;
  for (const Span& s : line.spans) {
    const Style st = line.style.patch(s.style);
    for (std::size_t i = 0; i < s.text.size();) {
      const util::DecodedChar d = util::decode_utf8_at(s.text, i);
      const std::size_t len = std::max<std::size_t>(d.length, 1);
      const char32_t c = d.valid ? d.code_point : U'\uFFFD';
      std::string text;
      util::append_utf8(text, c);
      i += len;
      const unsigned w = char_width(c);
      if (w == 0) {
        if (!out.empty() && c >= 0x300) out.back().text += text;
        continue;
      }
      out.push_back(Grapheme{std::move(text), st, w, c == U' ' || c == U'\t'});
    }
  }
  return out;
}

Line line_of(const std::vector<Grapheme>& gs, std::size_t begin, std::size_t end) {
  Line out;
  for (std::size_t i = begin; i < end; ++i) {
    if (!out.spans.empty() && out.spans.back().style == gs[i].style) {
      out.spans.back().text += gs[i].text;
    } else {
      out.spans.push_back(Span{gs[i].text, gs[i].style});
    }
  }
  return out;
}

void wrap_one(const Line& line, std::uint16_t width, Wrap wrap, std::vector<Line>& out) {
  const std::vector<Grapheme> gs = graphemes_of(line);
  std::size_t i = 0;
  if (wrap.trim) {
    while (i < gs.size() && gs[i].blank) ++i;
  }
  if (i >= gs.size()) {
    out.emplace_back();
    return;
  }
  // The hang leaves the rows after the first at least kHangRoom columns, or
  // half a row when the row is too narrow for that.
  constexpr std::size_t kHangRoom = 16;
  const std::size_t hang = std::size_t{line.hang} + kHangRoom <= width
                               ? line.hang
                               : std::min<std::size_t>(line.hang, width / 2);
  for (bool first = true; i < gs.size(); first = false) {
    const std::size_t room = first ? width : width - hang;
    // Fill one row greedily, remembering where the last word started.
    std::size_t j = i, used = 0, last_break = SIZE_MAX;
    while (j < gs.size() && used + gs[j].width <= room) {
      if (j > i && gs[j].blank && !gs[j - 1].blank) last_break = j;
      used += gs[j].width;
      ++j;
    }
    std::size_t row_end = j;
    if (j < gs.size() && !gs[j].blank && last_break != SIZE_MAX) row_end = last_break;
    if (row_end == i) row_end = i + 1;  // a character wider than the row
    out.push_back(line_of(gs, i, row_end));
    if (!first && hang > 0)
      out.back().spans.insert(out.back().spans.begin(), Span{std::string(hang, ' '), line.style});
    i = row_end;
    // The blanks where the row broke are dropped; with trim they always are,
    // without trim only those up to the next word.
    while (i < gs.size() && gs[i].blank) ++i;
  }
}

}  // namespace

std::vector<Line> wrap_lines(const std::vector<Line>& lines, std::uint16_t width, Wrap wrap) {
  std::vector<Line> out;
  if (width == 0) return out;
  for (const Line& l : lines) wrap_one(l, width, wrap, out);
  return out;
}

void Paragraph::render(const Rect& area_in, Buffer& buf) const {
  const Rect area = area_in.intersection(buf.area());
  if (area.empty()) return;
  buf.set_style(area, style);
  const std::vector<Line> rows = wrap ? wrap_lines(lines, area.width, *wrap) : lines;
  for (std::size_t r = scroll; r < rows.size() && r - scroll < area.height; ++r) {
    draw_line(buf, area.x, static_cast<std::uint16_t>(area.y + (r - scroll)), rows[r], area.width);
  }
}

}  // namespace korvel::tui::kit
