// What a decision approves, as rows a person can read to the last character:
// nothing of it interpreted (a line feed breaks the line and says so, a
// control character is its escape) and nothing of it left out (rows break
// between characters, never at a blank they would drop).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tui/kit/styled_text.h"

namespace korvel::tui {

// The style an escape is drawn in, so that the text's own "\t" and a tab
// read apart.
kit::Style escape_style();

// `text` as lines: a line feed ends a line, which then ends in a dim "↵" (a
// row that ends without one goes on in the next: it only wrapped). Every
// other control character (C0, DEL, C1: a tab, a carriage return, an ESC),
// each character a terminal draws as nothing or uses to reorder what
// follows (zero-width characters, direction controls, the byte-order mark)
// and each byte that is not UTF-8 is written as its escape (\t, \r, \u{1b},
// \xFF) in escape_style(). The first line starts with `lead`.
std::vector<kit::Line> shown_whole(std::string_view text, const kit::Style& style = {},
                                   std::vector<kit::Span> lead = {});

// Rows of at most `width` columns that keep every character of `lines`,
// blanks included: a row breaks after its last character that fits. The
// rows after a line's first start at the line's hang (less on a narrow row).
std::vector<kit::Line> wrap_every_character(const std::vector<kit::Line>& lines,
                                            std::uint16_t width);

}  // namespace korvel::tui
