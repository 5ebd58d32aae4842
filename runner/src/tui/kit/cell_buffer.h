// A grid of styled cells that one frame is drawn into, and the diff between two
// frames that the terminal writes out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::tui::kit {

struct Rect {
  std::uint16_t x = 0, y = 0, width = 0, height = 0;

  std::uint32_t area() const { return std::uint32_t{width} * height; }
  std::uint16_t right() const { return static_cast<std::uint16_t>(x + width); }
  std::uint16_t bottom() const { return static_cast<std::uint16_t>(y + height); }
  bool empty() const { return width == 0 || height == 0; }
  // The part of this rect that lies inside `other`.
  Rect intersection(const Rect& other) const;
  bool operator==(const Rect&) const = default;
};

// Colours are indexes into the terminal's 16-colour palette; none is the
// terminal's default.
namespace colors {
inline constexpr std::uint8_t kBlack = 0, kRed = 1, kGreen = 2, kYellow = 3, kBlue = 4,
                              kMagenta = 5, kCyan = 6, kGrey = 7, kDarkGrey = 8, kWhite = 15;
}
namespace effects {
inline constexpr std::uint8_t kBold = 1, kDim = 2, kReversed = 4, kItalic = 8, kUnderlined = 16;
}

struct Style {
  std::optional<std::uint8_t> fg{};
  std::optional<std::uint8_t> bg{};
  std::uint8_t add = 0;  // effects

  // `over` laid on this style: its colours replace, its effects add.
  Style patch(const Style& over) const;
  bool operator==(const Style&) const = default;
};

inline Style fg(std::uint8_t color) { return Style{color, std::nullopt, 0}; }
inline Style with_effects(std::uint8_t e) { return Style{std::nullopt, std::nullopt, e}; }

struct Cell {
  // One character with any combining marks after it; "" for the second column
  // of a wide character (the terminal draws nothing there itself).
  std::string symbol = " ";
  Style style{};
  bool operator==(const Cell&) const = default;
};

// Columns a character takes: 0 for combining marks and other zero-width
// characters, 2 for East Asian wide characters and emoji, 1 otherwise.
unsigned char_width(char32_t c);
// Sum of char_width over the text's characters.
std::size_t text_width(std::string_view text);
// The longest start of `text` that is at most `width` columns wide.
std::string cut_to_width(std::string_view text, std::size_t width);

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(Rect area);

  const Rect& area() const { return area_; }
  Cell& at(std::uint16_t x, std::uint16_t y);
  const Cell& at(std::uint16_t x, std::uint16_t y) const;
  // Every cell blank with the default style.
  void reset();
  // Resizes to `area` and resets; memory for more cells than that is
  // released.
  void resize(Rect area);
  // How many cells the buffer holds memory for.
  std::size_t capacity() const { return cells_.capacity(); }

  // Writes `text` from (x, y) with `style`, at most `max_width` columns and
  // never past the buffer's right edge; a wide character that does not fit
  // whole is left out. Returns the column after the last one written.
  std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                           const Style& style, std::size_t max_width = SIZE_MAX);
  // Patches the style of every cell of `rect` (clipped to the buffer).
  void set_style(const Rect& rect, const Style& style);
  // Blanks every cell of `rect` (clipped to the buffer).
  void clear(const Rect& rect);

  // The buffer as text: one line per row, cells' symbols joined, trailing
  // blanks kept. For tests and snapshots.
  std::string to_text() const;

 private:
  std::size_t index(std::uint16_t x, std::uint16_t y) const {
    return static_cast<std::size_t>(y - area_.y) * area_.width +
           static_cast<std::size_t>(x - area_.x);
  }
  Rect area_{};
  std::vector<Cell> cells_;
};

struct CellChange {
  std::uint16_t x, y;
  const Cell* cell;
};

// True when every terminal draws `symbol` in one column: one character of
// the alphabets or the box-drawing set. Emoji, East Asian characters, the
// symbols whose width terminals disagree on (ambiguous width, emoji that
// some draw narrow) and characters with marks joined to them are not.
bool surely_one_column(std::string_view symbol);

// The cells of `next` that differ from `prev` (both of the same area), row by
// row. A wide character's second column is never reported on its own, and
// the cell after a reported one that is not surely_one_column is reported
// too: a terminal that drew that one wider ran over it.
std::vector<CellChange> diff(const Buffer& prev, const Buffer& next);

}  // namespace korvel::tui::kit
