#include "tui/kit/cell_buffer.h"

#include <algorithm>

#include "util/text.h"

namespace korvel::tui::kit {
namespace {

struct WidthRange {
  char32_t first, last;
};

// East Asian Wide/Fullwidth blocks and the emoji planes, enough for what a
// terminal draws two columns wide in practice.
constexpr WidthRange kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F004, 0x1F004},
    {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
    {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F900, 0x1F9FF},
    {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

constexpr WidthRange kZero[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489},   {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A},   {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
    {0x2028, 0x202E}, {0x2060, 0x2064},   {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

bool in_ranges(char32_t c, const WidthRange* begin, const WidthRange* end) {
  const WidthRange* it =
      std::upper_bound(begin, end, c, [](char32_t v, const WidthRange& r) { return v < r.first; });
  return it != begin && c <= (it - 1)->last;
}

// The explicit direction controls (embeddings, overrides, isolates): drawn,
// they would reorder what the terminal shows after them, so that text from
// the daemon or the cloud could make one value read as another.
bool is_bidi_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

Rect Rect::intersection(const Rect& other) const {
  const int x1 = std::max(x, other.x), y1 = std::max(y, other.y);
  const int x2 = std::min(right(), other.right()), y2 = std::min(bottom(), other.bottom());
  if (x2 <= x1 || y2 <= y1)
    return Rect{static_cast<std::uint16_t>(x1), static_cast<std::uint16_t>(y1), 0, 0};
  return Rect{static_cast<std::uint16_t>(x1), static_cast<std::uint16_t>(y1),
              static_cast<std::uint16_t>(x2 - x1), static_cast<std::uint16_t>(y2 - y1)};
}

Style Style::patch(const Style& over) const {
  Style out = *this;
  if (over.fg) out.fg = over.fg;
  if (over.bg) out.bg = over.bg;
  out.add |= over.add;
  return out;
}

unsigned char_width(char32_t c) {
  if (c < 0x300) return c < 0x20 || (c >= 0x7F && c < 0xA0) ? 0 : 1;
  if (in_ranges(c, std::begin(kZero), std::end(kZero))) return 0;
  if (in_ranges(c, std::begin(kWide), std::end(kWide))) return 2;
  return 1;
}

std::size_t text_width(std::string_view text) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < text.size();) {
    const util::DecodedChar d = util::decode_utf8_at(text, i);
    w += char_width(d.code_point);
    i += std::max<std::size_t>(d.length, 1);
  }
  return w;
}

std::string cut_to_width(std::string_view text, std::size_t width) {
  std::size_t used = 0, at = 0;
  while (at < text.size()) {
    const util::DecodedChar d = util::decode_utf8_at(text, at);
    const unsigned w = char_width(d.code_point);
    if (used + w > width) break;
    used += w;
    at += std::max<std::size_t>(d.length, 1);
  }
  return std::string(text.substr(0, at));
}

Buffer::Buffer(Rect area) : area_(area), cells_(area.area()) {}

Cell& Buffer::at(std::uint16_t x, std::uint16_t y) { return cells_[index(x, y)]; }
const Cell& Buffer::at(std::uint16_t x, std::uint16_t y) const { return cells_[index(x, y)]; }

void Buffer::reset() { std::fill(cells_.begin(), cells_.end(), Cell{}); }

void Buffer::resize(Rect area) {
  area_ = area;
  // A new vector rather than assign(): that keeps the memory of the largest
  // size ever drawn (40 bytes a cell, 12 MB for a 1000x300 window) for the
  // rest of the session after the window shrinks.
  std::vector<Cell>(area.area()).swap(cells_);
}

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                                 const Style& style, std::size_t max_width) {
  if (y < area_.y || y >= area_.bottom() || x < area_.x) return x;
  const std::size_t limit = std::min<std::size_t>(
      area_.right(), std::size_t{x} + std::min(max_width, std::size_t{0xFFFF}));
  std::size_t col = x;
  Cell* last = nullptr;
  for (std::size_t i = 0; i < text.size();) {
    const util::DecodedChar d = util::decode_utf8_at(text, i);
    const std::size_t len = std::max<std::size_t>(d.length, 1);
    const char32_t c = d.valid ? d.code_point : U'\uFFFD';
    const unsigned w = char_width(c);
    std::string symbol;
    util::append_utf8(symbol, c);
    i += len;
    if (is_bidi_control(c)) continue;
    // A joiner (U+200D) or an emoji presentation selector (VS16) makes a
    // terminal draw the characters around it as one glyph of a width of its
    // own choosing, two columns where they were counted as six: without
    // them each part is drawn, in the columns it was counted in.
    if (c == U'\u200D' || c == U'\uFE0F') continue;
    if (w == 0) {
      // Combining marks join the character before them; control characters
      // (which would move the terminal's cursor) are dropped.
      if (last != nullptr && c >= 0x300) last->symbol += symbol;
      continue;
    }
    if (col + w > limit) break;
    Cell& cell = at(static_cast<std::uint16_t>(col), y);
    // Writing over either half of a wide character breaks the other half.
    if (cell.symbol.empty() && col > area_.x)
      at(static_cast<std::uint16_t>(col - 1), y).symbol = " ";
    if (w == 1 && col + 1 < area_.right() &&
        at(static_cast<std::uint16_t>(col + 1), y).symbol.empty()) {
      at(static_cast<std::uint16_t>(col + 1), y).symbol = " ";
    }
    cell.symbol = std::move(symbol);
    cell.style = cell.style.patch(style);
    last = &cell;
    if (w == 2) {
      Cell& rest = at(static_cast<std::uint16_t>(col + 1), y);
      rest.symbol.clear();
      rest.style = rest.style.patch(style);
    }
    col += w;
  }
  return static_cast<std::uint16_t>(col);
}

void Buffer::set_style(const Rect& rect, const Style& style) {
  const Rect r = rect.intersection(area_);
  for (std::uint16_t y = r.y; y < r.bottom(); ++y) {
    for (std::uint16_t x = r.x; x < r.right(); ++x) at(x, y).style = at(x, y).style.patch(style);
  }
}

void Buffer::clear(const Rect& rect) {
  const Rect r = rect.intersection(area_);
  for (std::uint16_t y = r.y; y < r.bottom(); ++y) {
    for (std::uint16_t x = r.x; x < r.right(); ++x) at(x, y) = Cell{};
  }
}

std::string Buffer::to_text() const {
  std::string out;
  for (std::uint16_t y = area_.y; y < area_.bottom(); ++y) {
    for (std::uint16_t x = area_.x; x < area_.right(); ++x) out += at(x, y).symbol;
    out += '\n';
  }
  return out;
}

bool surely_one_column(std::string_view symbol) {
  const util::DecodedChar d = util::decode_utf8_at(symbol, 0);
  if (!d.valid || d.length != symbol.size()) return false;  // marks joined to it
  const char32_t c = d.code_point;
  // Latin, Greek, Cyrillic and the other alphabets before the Hangul jamo;
  // the box-drawing and block characters every terminal UI draws narrow.
  return (c >= 0x20 && c < 0x7F) || (c >= 0xA0 && c < 0x1100) || (c >= 0x2500 && c <= 0x259F);
}

std::vector<CellChange> diff(const Buffer& prev, const Buffer& next) {
  std::vector<CellChange> out;
  const Rect& a = next.area();
  const bool comparable = prev.area() == a;
  for (std::uint16_t y = a.y; y < a.bottom(); ++y) {
    // Columns still covered by the wide character last reported.
    unsigned covered = 0;
    // The cell after one whose width a terminal may see otherwise: drawn
    // again, since a wider glyph may have run over it.
    bool after_unsure = false;
    for (std::uint16_t x = a.x; x < a.right(); ++x) {
      const Cell& n = next.at(x, y);
      if (covered > 0) {
        --covered;
        continue;
      }
      if (n.symbol.empty()) continue;  // orphaned second column: nothing to draw
      if (!comparable || after_unsure || !(n == prev.at(x, y))) {
        out.push_back({x, y, &n});
        covered = static_cast<unsigned>(std::max<std::size_t>(text_width(n.symbol), 1)) - 1;
        after_unsure = !surely_one_column(n.symbol);
      }
    }
  }
  return out;
}

}  // namespace korvel::tui::kit
