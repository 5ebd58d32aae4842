// Frames drawn onto model terminals that disagree with our width table (one
// draws some emoji in one column, one draws every symbol of disputed width
// in two): the borders stay in their columns and no cell of an earlier
// frame stays on screen.
#include "tui/kit/ansi.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tui/kit/cell_buffer.h"
#include "util/text.h"

namespace korvel::tui::kit {
namespace {

// A terminal with a width function of its own. Writing over either half of
// a wide glyph blanks the other half (as xterm and tmux do).
class ModelTerminal {
 public:
  ModelTerminal(std::uint16_t cols, std::uint16_t rows, std::function<unsigned(char32_t)> width)
      : cols_(cols), width_(std::move(width)), cells_(std::size_t{cols} * rows, " ") {}
  void feed(std::string_view b) {
    for (std::size_t i = 0; i < b.size();) {
      if (b[i] == '\x1b' && i + 1 < b.size() && b[i + 1] == '[') {
        std::size_t j = i + 2;
        while (j < b.size() && !(b[j] >= 0x40 && b[j] <= 0x7E)) ++j;
        const std::string params(b.substr(i + 2, j - i - 2));
        if (j < b.size() && b[j] == 'H') {
          unsigned r = 1, c = 1;
          std::sscanf(params.c_str(), "%u;%u", &r, &c);
          y_ = r - 1;
          x_ = c - 1;
        }
        i = j + 1;
        continue;
      }
      const util::DecodedChar d = util::decode_utf8_at(b, i);
      i += std::max<std::size_t>(d.length, 1);
      const unsigned w = width_(d.code_point);
      if (w == 0) continue;  // a mark joins the glyph before it
      if (x_ + w > cols_) continue;
      for (unsigned k = 0; k < w; ++k) put(x_ + k, k == 0 ? std::string() : "\x01");
      std::string sym;
      util::append_utf8(sym, d.code_point);
      cell(x_) = sym;
      x_ += w;
    }
  }
  // One row as text; a wide glyph's second column shows as nothing.
  std::string row(std::uint16_t y) const {
    std::string out;
    for (std::uint16_t x = 0; x < cols_; ++x) {
      const std::string& c = cells_[std::size_t{y} * cols_ + x];
      if (c != "\x01") out += c;
    }
    return out;
  }
  const std::string& at(std::uint16_t x, std::uint16_t y) const {
    return cells_[std::size_t{y} * cols_ + x];
  }

 private:
  std::string& cell(std::size_t x) { return cells_[y_ * cols_ + x]; }
  // Writes into column x, blanking what remains of a wide glyph it cuts.
  void put(std::size_t x, std::string v) {
    if (cell(x) == "\x01") {
      std::size_t k = x;
      while (k > 0 && cell(k) == "\x01") cell(k--) = " ";
      cell(k) = " ";
    }
    for (std::size_t k = x + 1; k < cols_ && cell(k) == "\x01"; ++k) cell(k) = " ";
    cell(x) = std::move(v);
  }
  std::size_t cols_;
  std::function<unsigned(char32_t)> width_;
  std::vector<std::string> cells_;
  std::size_t x_ = 0, y_ = 0;
};

// Boxes whose rows hold cloud text: joined emoji, emoji some terminals draw
// narrow, symbols of disputed width; one frame, then another with other
// text, as a tab switch gives.
Buffer frame(std::uint16_t cols, const std::vector<std::string>& texts) {
  Buffer b(Rect{0, 0, cols, static_cast<std::uint16_t>(texts.size())});
  for (std::uint16_t y = 0; y < texts.size(); ++y) {
    b.set_string(0, y, "│", {});
    b.set_string(1, y, texts[y], fg(colors::kYellow), cols - 2);
    b.set_string(static_cast<std::uint16_t>(cols - 1), y, "│", {});
  }
  return b;
}

TEST(Ansi, NoTerminalWidthMovesABorderOrLeavesAnOldCell) {
  const std::vector<std::string> first = {"family 👨‍👩‍👧‍👦 here",
                                          "eye 👁 flag 🏳 end", "heart ❤️ ok ✓ ⚠ …",
                                          "日本語 ▶ ● — ok"};
  const std::vector<std::string> second = {"plain text only", "x", "🏳🏳🏳 more",
                                           "👁👁 a"};
  const std::vector<std::pair<const char*, std::function<unsigned(char32_t)>>> terminals = {
      {"as counted", [](char32_t c) { return char_width(c); }},
      // tmux: 👁 and 🏳 without VS16 in one column.
      {"narrow emoji",
       [](char32_t c) { return c == U'👁' || c == U'🏳' ? 1u : char_width(c); }},
      // A terminal that draws every symbol of disputed width in two columns.
      {"wide symbols",
       [](char32_t c) {
         return c >= 0x2000 && c < 0x2500 ? 2u : c >= 0x25A0 && c < 0x2800 ? 2u : char_width(c);
       }},
  };
  for (const auto& [name, width] : terminals) {
    for (std::uint16_t cols : {std::uint16_t{40}, std::uint16_t{25}}) {
      ModelTerminal term(cols, 4, width);
      Buffer empty(Rect{});
      const Buffer a = frame(cols, first);
      term.feed(encode_changes(diff(empty, a)));
      const Buffer b = frame(cols, second);
      term.feed(encode_changes(diff(a, b)));
      for (std::uint16_t y = 0; y < 4; ++y) {
        EXPECT_EQ(term.at(0, y), "│") << name << " " << cols << ": " << term.row(y);
        EXPECT_EQ(term.at(cols - 1, y), "│") << name << " " << cols << ": " << term.row(y);
        // Every cell of the new frame that any terminal draws in one column
        // shows; nothing of the first frame is left.
        for (std::uint16_t x = 0; x < cols; ++x) {
          const std::string& want = b.at(x, y).symbol;
          if (surely_one_column(want)) {
            EXPECT_EQ(term.at(x, y), want)
                << name << " " << cols << " col " << x << ": " << term.row(y);
          }
        }
        for (const std::string& old : first) {
          for (std::string_view mark : {"👨", "👩", "❤", "✓", "日", "▶"}) {
            if (old.find(mark) == std::string::npos) continue;
            EXPECT_EQ(term.row(y).find(mark), std::string::npos)
                << name << " " << cols << ": " << term.row(y);
          }
        }
      }
    }
  }
}

// Joined emoji are drawn as their parts: no joiner and no VS16 in a cell, and
// each part in the columns it was counted in.
TEST(Ansi, JoinedEmojiAreDrawnAsTheirParts) {
  Buffer b(Rect{0, 0, 12, 1});
  b.set_string(0, 0, "👨‍👩‍👧❤️!", {});
  EXPECT_EQ(b.to_text(), "👨👩👧❤!    \n");
  for (std::uint16_t x = 0; x < 12; ++x) {
    EXPECT_EQ(b.at(x, 0).symbol.find("\u200d"), std::string::npos) << x;
    EXPECT_EQ(b.at(x, 0).symbol.find("\ufe0f"), std::string::npos) << x;
  }
  EXPECT_EQ(text_width("👨‍👩‍👧"), 6u);
}

}  // namespace
}  // namespace korvel::tui::kit
