#include "tui/kit/input_decoder.h"

#include <fmt/format.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "util/text.h"

namespace korvel::tui::kit {
namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";

// What one attempt at the front of the held bytes gives.
struct Step {
  enum Kind { kEvent, kNothing, kIncomplete, kPasteStart } kind = kNothing;
  InputEvent event{};
  std::size_t used = 0;
};

Step event_step(InputEvent e, std::size_t used) { return Step{Step::kEvent, std::move(e), used}; }
Step nothing_step(std::size_t used) { return Step{Step::kNothing, {}, used}; }
Step incomplete_step() { return Step{Step::kIncomplete, {}, 0}; }

// xterm's modifier parameter: 1 + (Shift 1 | Alt 2 | Control 4).
std::uint8_t modifier_bits(unsigned param) {
  if (param < 2) return mods::kNone;
  const unsigned bits = param - 1;
  std::uint8_t out = mods::kNone;
  if (bits & 1) out |= mods::kShift;
  if (bits & 2) out |= mods::kAlt;
  if (bits & 4) out |= mods::kControl;
  return out;
}

std::vector<unsigned> csi_params(std::string_view text) {
  std::vector<unsigned> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(';', start), text.size());
    std::string_view piece = text.substr(start, end - start);
    const std::size_t colon = piece.find(':');  // sub-parameters are not used
    if (colon != std::string_view::npos) piece = piece.substr(0, colon);
    unsigned value = 0;
    std::from_chars(piece.data(), piece.data() + piece.size(), value);
    out.push_back(value);
    start = end + 1;
  }
  return out;
}

std::optional<KeyEvent> tilde_key(unsigned n) {
  switch (n) {
    case 1:
    case 7:
      return code_key(KeyCode::kHome);
    case 2:
      return code_key(KeyCode::kInsert);
    case 3:
      return code_key(KeyCode::kDelete);
    case 4:
    case 8:
      return code_key(KeyCode::kEnd);
    case 5:
      return code_key(KeyCode::kPageUp);
    case 6:
      return code_key(KeyCode::kPageDown);
    default:
      break;
  }
  // F1..F20 in xterm's numbering, which skips 16, 22, 27 and 30.
  static constexpr unsigned kF[] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21,
                                    23, 24, 25, 26, 28, 29, 31, 32, 33, 34};
  for (unsigned i = 0; i < std::size(kF); ++i) {
    if (kF[i] == n) return KeyEvent{KeyCode::kF, 0, static_cast<std::uint8_t>(i + 1)};
  }
  return std::nullopt;
}

// A final byte shared by CSI and SS3: arrows, Home/End, F1..F4.
std::optional<KeyEvent> letter_key(char final) {
  switch (final) {
    case 'A':
      return code_key(KeyCode::kUp);
    case 'B':
      return code_key(KeyCode::kDown);
    case 'C':
      return code_key(KeyCode::kRight);
    case 'D':
      return code_key(KeyCode::kLeft);
    case 'H':
      return code_key(KeyCode::kHome);
    case 'F':
      return code_key(KeyCode::kEnd);
    case 'P':
      return KeyEvent{KeyCode::kF, 0, 1};
    case 'Q':
      return KeyEvent{KeyCode::kF, 0, 2};
    case 'R':
      return KeyEvent{KeyCode::kF, 0, 3};
    case 'S':
      return KeyEvent{KeyCode::kF, 0, 4};
    default:
      return std::nullopt;
  }
}

// ESC [ already seen at `at`; `start` is the ESC.
Step csi_step(std::string_view b, std::size_t start) {
  std::size_t i = start + 2;
  // Legacy X10 mouse: ESC [ M and three raw bytes.
  if (i < b.size() && b[i] == 'M') {
    if (b.size() < i + 4) return incomplete_step();
    return event_step(MouseEvent{}, i + 4 - start);
  }
  const std::size_t params_begin = i;
  while (i < b.size() && static_cast<unsigned char>(b[i]) >= 0x30 &&
         static_cast<unsigned char>(b[i]) <= 0x3F)
    ++i;
  const std::size_t params_end = i;
  while (i < b.size() && static_cast<unsigned char>(b[i]) >= 0x20 &&
         static_cast<unsigned char>(b[i]) <= 0x2F)
    ++i;
  if (i >= b.size()) return incomplete_step();
  const auto final_byte = static_cast<unsigned char>(b[i]);
  const std::size_t used = i + 1 - start;
  if (final_byte < 0x40 || final_byte > 0x7E) {
    // Not a sequence after all: drop what was read, keep the stray byte.
    return nothing_step(i - start);
  }
  const char final = static_cast<char>(final_byte);
  std::string_view params = b.substr(params_begin, params_end - params_begin);
  if (!params.empty() && params.front() == '<') {
    if (final == 'M' || final == 'm') return event_step(MouseEvent{}, used);
    return nothing_step(used);
  }
  if (!params.empty() &&
      (params.front() == '?' || params.front() == '>' || params.front() == '=')) {
    return nothing_step(used);  // replies to queries the UI never sends
  }
  const std::vector<unsigned> p = csi_params(params);
  const std::uint8_t modifiers = modifier_bits(p.size() > 1 ? p[1] : 0);
  if (final == 'I' && params.empty()) return event_step(FocusGained{}, used);
  if (final == 'O' && params.empty()) return event_step(FocusLost{}, used);
  if (final == 'Z') {
    KeyEvent k = code_key(KeyCode::kBackTab, modifiers);
    k.modifiers &= static_cast<std::uint8_t>(~mods::kShift);  // Shift is what makes it BackTab
    return event_step(k, used);
  }
  if (final == '~') {
    if (p[0] == 200) return Step{Step::kPasteStart, {}, used};
    if (auto k = tilde_key(p[0])) {
      k->modifiers = modifiers;
      return event_step(*k, used);
    }
    return nothing_step(used);
  }
  if (auto k = letter_key(final)) {
    k->modifiers = modifiers;
    return event_step(*k, used);
  }
  return nothing_step(used);
}

// A key that is not an escape sequence: control bytes, ASCII and UTF-8.
Step plain_step(std::string_view b, std::size_t at, bool at_end) {
  const auto c = static_cast<unsigned char>(b[at]);
  switch (c) {
    case 0x0D:
    case 0x0A:
      return event_step(code_key(KeyCode::kEnter), 1);
    case 0x09:
      return event_step(code_key(KeyCode::kTab), 1);
    case 0x7F:
    case 0x08:
      return event_step(code_key(KeyCode::kBackspace), 1);
    case 0x00:
      return event_step(char_key(U' ', mods::kControl), 1);
    default:
      break;
  }
  if (c >= 0x01 && c <= 0x1A) return event_step(char_key(U'a' + (c - 1), mods::kControl), 1);
  if (c >= 0x1C && c <= 0x1F) return event_step(char_key(U'4' + (c - 0x1C), mods::kControl), 1);
  if (c < 0x80) return event_step(char_key(c), 1);
  const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (b.size() - at < need && !at_end) {
    // Held back only while the bytes seen so far can still be a character.
    bool continuation_ok = true;
    for (std::size_t k = at + 1; k < b.size(); ++k) {
      if ((static_cast<unsigned char>(b[k]) & 0xC0) != 0x80) continuation_ok = false;
    }
    if (continuation_ok && need > 1) return incomplete_step();
  }
  const util::DecodedChar d = util::decode_utf8_at(b, at);
  if (!d.valid) return event_step(char_key(U'\uFFFD'), std::max<std::size_t>(d.length, 1));
  return event_step(char_key(d.code_point), d.length);
}

Step next_step(std::string_view b, std::size_t at, bool at_end) {
  if (b[at] != '\x1b') return plain_step(b, at, at_end);
  if (at + 1 >= b.size())
    return at_end ? event_step(code_key(KeyCode::kEsc), 1) : incomplete_step();
  const char next = b[at + 1];
  if (next == '[') {
    Step s = csi_step(b, at);
    if (s.kind == Step::kIncomplete && at_end) return event_step(char_key(U'[', mods::kAlt), 2);
    return s;
  }
  if (next == 'O') {
    if (at + 2 >= b.size()) {
      return at_end ? event_step(char_key(U'O', mods::kAlt), 2) : incomplete_step();
    }
    if (auto k = letter_key(b[at + 2])) return event_step(*k, 3);
    if (b[at + 2] == 'M') return event_step(code_key(KeyCode::kEnter), 3);
    return nothing_step(3);
  }
  if (next == '\x1b') return event_step(code_key(KeyCode::kEsc), 1);
  // ESC before a key is that key with Alt (Alt+digit arrives this way).
  Step s = plain_step(b, at + 1, at_end);
  if (s.kind != Step::kEvent) return s;
  auto& key = std::get<KeyEvent>(s.event);
  key.modifiers |= mods::kAlt;
  s.used += 1;
  return s;
}

}  // namespace

std::string describe(const KeyEvent& key) {
  std::string out;
  if (key.modifiers & mods::kControl) out += "Ctrl+";
  if (key.modifiers & mods::kAlt) out += "Alt+";
  if (key.modifiers & mods::kShift) out += "Shift+";
  static constexpr std::string_view kNames[] = {
      "Char",   "Backspace", "Enter", "Left",    "Right",  "Up",     "Down", "Home", "End",
      "PageUp", "PageDown",  "Tab",   "BackTab", "Delete", "Insert", "F",    "Esc"};
  out += kNames[static_cast<std::size_t>(key.code)];
  if (key.code == KeyCode::kChar) {
    std::string ch;
    util::append_utf8(ch, key.ch);
    out += fmt::format("('{}')", ch);
  } else if (key.code == KeyCode::kF) {
    out += fmt::format("({})", key.number);
  }
  return out;
}

namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";

// The length of the longest tail of `b` that could still grow into `marker`.
std::size_t marker_prefix_at_end(std::string_view b, std::string_view marker) {
  for (std::size_t n = std::min(marker.size() - 1, b.size()); n > 0; --n) {
    if (b.substr(b.size() - n) == marker.substr(0, n)) return n;
  }
  return 0;
}

}  // namespace

void InputDecoder::keep_pasted(std::string_view bytes) {
  if (paste_.size() >= kMaxPasteBytes) return;
  paste_.append(bytes.substr(0, kMaxPasteBytes - paste_.size()));
}

void InputDecoder::end_paste(std::vector<InputEvent>& out) {
  // A start marker inside the text is text too; neither marker is kept.
  std::string text = std::move(paste_);
  for (std::size_t at = text.find(kPasteStart); at != std::string::npos;
       at = text.find(kPasteStart, at))
    text.erase(at, kPasteStart.size());
  out.push_back(PasteEvent{util::decode_utf8_lossy(text)});
  paste_.clear();
  in_paste_ = false;
}

void InputDecoder::take_paste(std::vector<InputEvent>& out) {
  // Every end marker with bytes after it is part of the text and is dropped;
  // so is everything before it. What follows an end marker right away as a
  // new start marker is the next paste: it is text either way.
  while (true) {
    const std::size_t end = pending_.find(kPasteEnd);
    if (end == std::string::npos) break;
    const std::size_t after = end + kPasteEnd.size();
    if (after == pending_.size()) {
      // Possibly the real end: held until the input stays quiet.
      keep_pasted(std::string_view(pending_).substr(0, end));
      pending_.erase(0, end);
      return;
    }
    keep_pasted(std::string_view(pending_).substr(0, end));
    if (std::string_view(pending_).substr(after, kPasteStart.size()) == kPasteStart) {
      pending_.erase(0, after + kPasteStart.size());
      end_paste(out);
      in_paste_ = true;
      continue;
    }
    if (pending_.size() - after < kPasteStart.size() &&
        kPasteStart.substr(0, pending_.size() - after) == std::string_view(pending_).substr(after)) {
      // Could still become a start marker: wait for the next read.
      pending_.erase(0, end);
      return;
    }
    pending_.erase(0, after);
  }
  const std::size_t keep = marker_prefix_at_end(pending_, kPasteEnd);
  keep_pasted(std::string_view(pending_).substr(0, pending_.size() - keep));
  pending_.erase(0, pending_.size() - keep);
}

std::optional<std::chrono::milliseconds> InputDecoder::settle_wait() const {
  if (in_paste_) {
    // Only an end marker that is the last byte received may be the end.
    return pending_ == kPasteEnd ? kSequenceWait : kOpenPasteWait;
  }
  if (!pending_.empty()) return kSequenceWait;
  return std::nullopt;
}

void InputDecoder::decode(std::vector<InputEvent>& out, bool at_end) {
  std::size_t at = 0;
  while (true) {
    if (in_paste_) {
      pending_.erase(0, at);
      take_paste(out);
      return;
    }
    if (at >= pending_.size()) break;
    Step s = next_step(pending_, at, at_end);
    if (s.kind == Step::kIncomplete) break;
    at += s.used;
    if (s.kind == Step::kEvent) out.push_back(std::move(s.event));
    if (s.kind == Step::kPasteStart) in_paste_ = true;
  }
  pending_.erase(0, at);
}

std::vector<InputEvent> InputDecoder::feed(std::string_view bytes) {
  std::vector<InputEvent> out;
  // A lone ESC that ended the previous read is the Esc key unless a sequence
  // ("[" or "O") goes on: Alt+key arrives in one write, so Esc pressed just
  // before a digit stays Esc and the digit.
  if (!in_paste_ && pending_ == "\x1b" && !bytes.empty() && bytes.front() != '[' &&
      bytes.front() != 'O')
    decode(out, true);
  pending_.append(bytes);
  decode(out, false);
  return out;
}

std::vector<InputEvent> InputDecoder::flush() {
  std::vector<InputEvent> out;
  if (in_paste_) {
    // Quiet after the paste: an end marker held at the end ends it; without
    // one, what it holds (a cut marker included) is its text.
    if (std::string_view(pending_).substr(0, kPasteEnd.size()) != kPasteEnd)
      keep_pasted(pending_);
    pending_.clear();
    end_paste(out);
    return out;
  }
  decode(out, true);
  return out;
}

}  // namespace korvel::tui::kit
