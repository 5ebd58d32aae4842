#include "tui/text_input.h"

#include <vector>

#include "tui/kit/cell_buffer.h"
#include "util/text.h"

namespace korvel::tui {
namespace {

// Byte offset of character `chars` (the end when the text is shorter).
std::size_t byte_at_char(std::string_view text, std::size_t chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < chars && pos < text.size(); ++n) {
    pos += std::max<std::size_t>(util::decode_utf8_at(text, pos).length, 1);
  }
  return std::min(pos, text.size());
}

}  // namespace

std::size_t TextInput::char_count() const {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) {
    pos += std::max<std::size_t>(util::decode_utf8_at(text, pos).length, 1);
  }
  return n;
}

void insert_char(TextInput& input, char32_t c) {
  std::string bytes;
  util::append_utf8(bytes, c);
  input.text.insert(byte_at_char(input.text, input.cursor), bytes);
  input.cursor = std::min(input.cursor, input.char_count() - 1) + 1;
}

void insert_str(TextInput& input, std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char ch : text) {
    if (ch != '\n' && ch != '\r') clean += ch;
  }
  const std::size_t at = std::min(input.cursor, input.char_count());
  input.text.insert(byte_at_char(input.text, at), clean);
  TextInput inserted{clean, "", 0, false};
  input.cursor = at + inserted.char_count();
}

void delete_forward(TextInput& input) {
  if (input.cursor >= input.char_count()) return;
  const std::size_t from = byte_at_char(input.text, input.cursor);
  const std::size_t to = byte_at_char(input.text, input.cursor + 1);
  input.text.erase(from, to - from);
}

void delete_backward(TextInput& input) {
  if (input.cursor == 0) return;
  input.cursor = std::min(input.cursor, input.char_count());
  const std::size_t from = byte_at_char(input.text, input.cursor - 1);
  const std::size_t to = byte_at_char(input.text, input.cursor);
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

std::string visible_tail(std::string_view text, std::size_t width) {
  if (kit::text_width(text) <= width) return std::string(text);
  if (width == 0) return {};
  // Characters from the end while they fit beside the mark.
  std::vector<std::size_t> starts;
  for (std::size_t pos = 0; pos < text.size();) {
    starts.push_back(pos);
    pos += std::max<std::size_t>(util::decode_utf8_at(text, pos).length, 1);
  }
  std::size_t used = 1, from = text.size();
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    const unsigned w = kit::char_width(util::decode_utf8_at(text, *it).code_point);
    if (used + w > width) break;
    used += w;
    from = *it;
  }
  return "…" + std::string(text.substr(from));
}

}  // namespace korvel::tui
