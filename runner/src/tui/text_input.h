// A single line of editable text with a cursor counted in characters, so that
// no edit can split a multi-byte character. Owners draw it and decide what
// Enter, Esc, Tab and Up/Down mean.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tui/kit/key.h"

namespace korvel::tui {

struct TextInput {
  std::string text;
  std::string placeholder;  // shown by the owner while text is empty
  std::size_t cursor = 0;   // characters before the cursor
  bool secret = false;      // the owner masks what it draws

  std::size_t char_count() const;
};

// Applies one key. Returns pass_on: false when the input used the key, true
// when the owner should deal with it.
bool text_input_handle_key(TextInput& input, const kit::KeyEvent& key);
void insert_char(TextInput& input, char32_t c);
// The paste operation: line feeds and carriage returns are removed first.
void insert_str(TextInput& input, std::string_view text);
void delete_forward(TextInput& input);
void delete_backward(TextInput& input);

// What a field `width` columns wide shows of `text` without a cursor: all of
// it when it fits, else "…" and as much of its end as fits.
std::string visible_tail(std::string_view text, std::size_t width);
// The mark a focused field draws where its cursor is.
inline constexpr std::string_view kCursorMark = "▊";
// What a focused field `width` columns wide shows of `text` with its cursor
// `cursor` characters in: the text with kCursorMark at the cursor, all of it
// when it fits. A longer text shows a window that holds the cursor and "…"
// at each end it cuts: its end while the cursor is within it (the end is
// where typing goes on, and what tells two long paths apart), else the text
// from the cursor on.
std::string with_cursor_mark(std::string_view text, std::size_t cursor,
                             std::size_t width = std::string_view::npos);

}  // namespace korvel::tui
