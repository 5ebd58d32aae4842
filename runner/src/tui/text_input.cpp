#include "tui/text_input.h"

#include <vector>

#include "tui/kit/cell_buffer.h"
#include "util/text.h"

namespace korvel::tui {
namespace {

std::size_t char_length_at(std::string_view text, std::size_t pos) {
  if (static_cast<unsigned char>(text[pos]) < 0x80) return 1;
  return std::max<std::size_t>(util::decode_utf8_at(text, pos).length, 1);
}

// Where the character that ends at `from` begins (from > 0).
std::size_t char_start_before(std::string_view text, std::size_t from) {
  for (std::size_t back = 1; back <= 4 && back <= from; ++back) {
    const std::size_t at = from - back;
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    return at + char_length_at(text, at) == from ? at : from - 1;
  }
  return from - 1;
}

// Byte offset of character `chars` (the end when the text is shorter) of a
// text of `count` characters, walked from the nearer end: the cursor mostly
// sits at the end of what was typed or pasted.
std::size_t byte_at_char(std::string_view text, std::size_t chars, std::size_t count) {
  if (chars >= count) return text.size();
  if (chars > count / 2) {
    std::size_t pos = text.size();
    for (std::size_t n = count; n > chars; --n) pos = char_start_before(text, pos);
    return pos;
  }
  std::size_t pos = 0;
  for (std::size_t n = 0; n < chars && pos < text.size(); ++n) pos += char_length_at(text, pos);
  return std::min(pos, text.size());
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) pos += char_length_at(text, pos);
  return n;
}

}  // namespace

std::size_t TextInput::char_count() const { return count_chars(text); }

void insert_char(TextInput& input, char32_t c) {
  std::string bytes;
  util::append_utf8(bytes, c);
  const std::size_t count = input.char_count();
  input.cursor = std::min(input.cursor, count);
  input.text.insert(byte_at_char(input.text, input.cursor, count), bytes);
  ++input.cursor;
}

void insert_str(TextInput& input, std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char ch : text) {
    if (ch != '\n' && ch != '\r') clean += ch;
  }
  const std::size_t count = input.char_count();
  const std::size_t at = std::min(input.cursor, count);
  input.text.insert(byte_at_char(input.text, at, count), clean);
  TextInput inserted{clean, "", 0, false};
  input.cursor = at + inserted.char_count();
}

void delete_forward(TextInput& input) {
  const std::size_t count = input.char_count();
  if (input.cursor >= count) return;
  const std::size_t from = byte_at_char(input.text, input.cursor, count);
  input.text.erase(from, char_length_at(input.text, from));
}

void delete_backward(TextInput& input) {
  if (input.cursor == 0) return;
  const std::size_t count = input.char_count();
  input.cursor = std::min(input.cursor, count);
  const std::size_t to = byte_at_char(input.text, input.cursor, count);
  const std::size_t from = char_start_before(input.text, to);
  input.text.erase(from, to - from);
  --input.cursor;
}

bool text_input_handle_key(TextInput& input, const kit::KeyEvent& key) {
  using kit::KeyCode;
  namespace mods = kit::mods;
  switch (key.code) {
    case KeyCode::kBackspace:
      delete_backward(input);
      return false;
    case KeyCode::kDelete:
      delete_forward(input);
      return false;
    case KeyCode::kLeft:
      if (input.cursor > 0) --input.cursor;
      return false;
    case KeyCode::kRight:
      if (input.cursor < input.char_count()) ++input.cursor;
      return false;
    case KeyCode::kHome:
      input.cursor = 0;
      return false;
    case KeyCode::kEnd:
      input.cursor = input.char_count();
      return false;
    case KeyCode::kChar:
      break;
    default:
      return true;
  }
  const bool ctrl = (key.modifiers & mods::kControl) != 0;
  const bool alt = (key.modifiers & mods::kAlt) != 0;
  if (!ctrl && !alt) {
    insert_char(input, key.ch);
    return false;
  }
  if (key.modifiers == mods::kControl && key.ch == U'a') {
    input.cursor = 0;
    return false;
  }
  if (key.modifiers == mods::kControl && key.ch == U'e') {
    input.cursor = input.char_count();
    return false;
  }
  return true;
}

}  // namespace korvel::tui

namespace korvel::tui {

namespace {

constexpr std::string_view kCut = "…";

unsigned width_at(std::string_view text, std::size_t at) {
  return kit::char_width(util::decode_utf8_at(text, at).code_point);
}

// Where the end of `text` that fits in `width` columns after a "…" starts; 0
// when the whole text fits without one. Walked from the end and only as far
// as the field shows: a long paste costs what fits, not its length.
std::size_t tail_start(std::string_view text, std::size_t width) {
  std::size_t used = 0, from = text.size();
  while (from > 0) {
    const std::size_t before = char_start_before(text, from);
    const unsigned w = width_at(text, before);
    if (used + w > width) break;
    used += w;
    from = before;
  }
  if (from == 0) return 0;
  // Room for the "…": characters go from the front of what was kept.
  while (used + 1 > width && from < text.size()) {
    used -= width_at(text, from);
    from += char_length_at(text, from);
  }
  return from;
}

}  // namespace

std::string visible_tail(std::string_view text, std::size_t width) {
  const std::size_t from = tail_start(text, width);
  if (from == 0) return std::string(text);
  if (width == 0) return {};
  return std::string(kCut) + std::string(text.substr(from));
}

std::string with_cursor_mark(std::string_view text, std::size_t cursor, std::size_t width) {
  if (width < 3) return width == 0 ? std::string() : std::string(kCursorMark);
  const std::size_t at = byte_at_char(text, cursor, count_chars(text));
  auto marked = [&](std::size_t from, std::size_t to) {
    std::string shown(from > 0 ? kCut : "");
    shown.append(text.substr(from, at - from)).append(kCursorMark);
    shown.append(text.substr(at, to - at));
    if (to < text.size()) shown.append(kCut);
    return shown;
  };
  const std::size_t from = tail_start(text, width - 1);
  if (at >= from) return marked(from, text.size());
  // The cursor is left of that end: the window starts at the cursor, so
  // moving left scrolls the text by one character at a time.
  std::size_t used = (at > 0 ? 1 : 0) + 1 + 1, to = at;
  while (to < text.size()) {
    const unsigned w = width_at(text, to);
    if (used + w > width) break;
    used += w;
    to += char_length_at(text, to);
  }
  return marked(at, to);
}

}  // namespace korvel::tui
