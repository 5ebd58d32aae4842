#include "tui/kit/input_decoder.h"

#include <fmt/format.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "util/text.h"

namespace korvel::tui::kit {
namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";

// What one attempt at the front of the held bytes gives.
struct Step {
  enum Kind { kEvent, kNothing, kIncomplete, kPasteStart, kStringStart } kind = kNothing;
  InputEvent event{};
  std::size_t used = 0;
};

Step event_step(InputEvent e, std::size_t used) { return Step{Step::kEvent, std::move(e), used}; }
Step nothing_step(std::size_t used) { return Step{Step::kNothing, {}, used}; }
Step incomplete_step() { return Step{Step::kIncomplete, {}, 0}; }

// The bits of xterm's modifier parameter, less one: Shift 1, Alt 2, Control
// 4, Meta 8; the keyboard-enhancement protocol adds Super 8, Hyper 16, Meta
// 32, Caps Lock 64 and Num Lock 128.
constexpr unsigned kCapsLockBit = 64;

std::uint8_t modifier_bits(unsigned param) {
  if (param < 2) return mods::kNone;
  const unsigned bits = param - 1;
  std::uint8_t out = mods::kNone;
  if (bits & 1) out |= mods::kShift;
  if (bits & 2) out |= mods::kAlt;
  if (bits & 4) out |= mods::kControl;
  // The lock keys are states, not modifiers held: a key pressed with Num Lock
  // on is that key.
  if (bits & (8 | 16 | 32)) out |= mods::kMeta;
  return out;
}

// One parameter of a CSI sequence: its value, then its ":"-separated
// sub-parameters. An empty one reads as 0.
using CsiParam = std::vector<unsigned>;

std::vector<CsiParam> csi_params(std::string_view text) {
  std::vector<CsiParam> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(';', start), text.size());
    const std::string_view piece = text.substr(start, end - start);
    CsiParam param;
    std::size_t sub = 0;
    while (sub <= piece.size()) {
      const std::size_t sub_end = std::min(piece.find(':', sub), piece.size());
      unsigned value = 0;
      std::from_chars(piece.data() + sub, piece.data() + sub_end, value);
      param.push_back(value);
      sub = sub_end + 1;
    }
    out.push_back(std::move(param));
    start = end + 1;
  }
  return out;
}

unsigned param_at(const std::vector<CsiParam>& p, std::size_t i, std::size_t sub = 0) {
  return i < p.size() && sub < p[i].size() ? p[i][sub] : 0;
}

// The modifiers and, from the keyboard-enhancement protocol, the event type
// ("1;5:3" is Control released), both in the second parameter.
KeyEvent with_modifiers(KeyEvent k, const std::vector<CsiParam>& p) {
  k.modifiers = modifier_bits(param_at(p, 1));
  switch (param_at(p, 1, 1)) {
    case 2:
      k.kind = KeyKind::kRepeat;
      break;
    case 3:
      k.kind = KeyKind::kRelease;
      break;
    default:
      k.kind = KeyKind::kPress;
      break;
  }
  return k;
}

// The keypad and navigation keys of the keyboard-enhancement protocol's
// private-use codes, from 57399: digits, ". / * - + Enter = ,", then the
// arrows, page keys, Home, End, Insert, Delete.
std::optional<KeyEvent> keypad_key(unsigned code) {
  static constexpr std::string_view kChars = "0123456789./*-+\r=,";
  if (code < 57399) return std::nullopt;
  const unsigned i = code - 57399;
  if (i < kChars.size()) {
    if (kChars[i] == '\r') return code_key(KeyCode::kEnter);
    return char_key(static_cast<char32_t>(kChars[i]));
  }
  static constexpr KeyCode kCodes[] = {
      KeyCode::kLeft,     KeyCode::kRight, KeyCode::kUp,  KeyCode::kDown,   KeyCode::kPageUp,
      KeyCode::kPageDown, KeyCode::kHome,  KeyCode::kEnd, KeyCode::kInsert, KeyCode::kDelete};
  if (i - kChars.size() < std::size(kCodes)) return code_key(kCodes[i - kChars.size()]);
  return std::nullopt;
}

// CSI code[:shifted[:base]] ; modifiers[:event] [; text] u: a key of the
// keyboard-enhancement protocol, which a terminal keeps sending after a
// program that turned it on has gone without turning it off.
std::optional<KeyEvent> csi_u_key(const std::vector<CsiParam>& p) {
  const unsigned code = param_at(p, 0);
  std::optional<KeyEvent> k;
  switch (code) {
    case 9:
      k = code_key(KeyCode::kTab);
      break;
    case 13:
      k = code_key(KeyCode::kEnter);
      break;
    case 27:
      k = code_key(KeyCode::kEsc);
      break;
    case 8:
    case 127:
      k = code_key(KeyCode::kBackspace);
      break;
    default:
      break;
  }
  // Private-use codes: the keypad, F13 and up; the rest (the modifier keys
  // alone, lock keys, media keys) are no key of ours.
  if (!k && code >= 0xE000 && code <= 0xF8FF) {
    if (code >= 57376 && code <= 57383) {
      k = KeyEvent{KeyCode::kF, 0, static_cast<std::uint8_t>(code - 57376 + 13)};
    } else {
      k = keypad_key(code);
    }
    if (!k) return std::nullopt;
  }
  if (!k) {
    const bool text = code >= 0x20 && code <= 0x10FFFF && !(code >= 0x7F && code < 0xA0) &&
                      !(code >= 0xD800 && code <= 0xDFFF);
    if (!text) return std::nullopt;
    k = char_key(static_cast<char32_t>(code));
  }
  KeyEvent key = with_modifiers(*k, p);
  if (key.code == KeyCode::kTab && (key.modifiers & mods::kShift)) {
    key.code = KeyCode::kBackTab;  // as ESC [ Z: Shift is what makes it BackTab
    key.modifiers &= static_cast<std::uint8_t>(~mods::kShift);
  }
  if (key.code != KeyCode::kChar) return key;
  // A shifted character comes as the character alone, as without the
  // protocol: the shifted key when the terminal names it, else an upper-case
  // letter. Caps Lock makes a letter upper-case too.
  const unsigned shifted = param_at(p, 0, 1);
  const bool letter = key.ch >= U'a' && key.ch <= U'z';
  if (key.modifiers & mods::kShift) {
    if (shifted >= 0x20 && shifted <= 0x10FFFF && !(shifted >= 0xD800 && shifted <= 0xDFFF)) {
      key.ch = static_cast<char32_t>(shifted);
      key.modifiers &= static_cast<std::uint8_t>(~mods::kShift);
    } else if (letter) {
      key.ch = key.ch - U'a' + U'A';
      key.modifiers &= static_cast<std::uint8_t>(~mods::kShift);
    }
  } else if (letter && param_at(p, 1) >= 1 && ((param_at(p, 1) - 1) & kCapsLockBit) &&
             !(key.modifiers & (mods::kControl | mods::kAlt))) {
    key.ch = key.ch - U'a' + U'A';
  }
  return key;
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
  const std::vector<CsiParam> p = csi_params(params);
  if (final == 'I' && params.empty()) return event_step(FocusGained{}, used);
  if (final == 'O' && params.empty()) return event_step(FocusLost{}, used);
  if (final == 'Z') {
    KeyEvent k = with_modifiers(code_key(KeyCode::kBackTab), p);
    k.modifiers &= static_cast<std::uint8_t>(~mods::kShift);  // Shift is what makes it BackTab
    return event_step(k, used);
  }
  if (final == 'u') {
    if (auto k = csi_u_key(p)) return event_step(*k, used);
    return nothing_step(used);
  }
  // A cursor position report (row ; column R) reads like F3 with
  // modifiers: a reply, like the others. F3 itself comes as SS3 R.
  if (final == 'R' && !params.empty()) return nothing_step(used);
  if (final == '~') {
    if (param_at(p, 0) == 200) return Step{Step::kPasteStart, {}, used};
    if (auto k = tilde_key(param_at(p, 0))) return event_step(with_modifiers(*k, p), used);
    return nothing_step(used);
  }
  if (auto k = letter_key(final)) return event_step(with_modifiers(*k, p), used);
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

// ESC ] (OSC), ESC P (DCS), ESC X (SOS), ESC ^ (PM), ESC _ (APC): a string
// the terminal sends, never a key. Replies to queries come this way (another
// program's, or a multiplexer's, may arrive late), and their bodies hold
// letters and digits that would act as keys. The Alt keys of these five
// characters are lost for it.
bool starts_string(char c) { return c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_'; }

// A terminal set to send 8-bit controls sends a reply's introducer as one C1
// control, which a UTF-8 terminal writes as two bytes (CSI is C2 9B): the
// 7-bit form's second character, or 0 when the bytes are no introducer.
char c1_introducer(std::string_view b, std::size_t at) {
  if (b[at] != '\xc2' || at + 1 >= b.size()) return 0;
  switch (b[at + 1]) {
    case '\x9b':
      return '[';
    case '\x8f':
      return 'O';
    case '\x9d':
      return ']';
    case '\x90':
      return 'P';
    case '\x98':
      return 'X';
    case '\x9e':
      return '^';
    case '\x9f':
      return '_';
    default:
      return 0;
  }
}

Step next_step(std::string_view b, std::size_t at, bool at_end) {
  const char c1 = c1_introducer(b, at);
  if (b[at] != '\x1b' && c1 == 0) return plain_step(b, at, at_end);
  if (at + 1 >= b.size())
    return at_end ? event_step(code_key(KeyCode::kEsc), 1) : incomplete_step();
  // Both forms take two bytes, so what follows is at the same place.
  const char next = c1 != 0 ? c1 : b[at + 1];
  // A sequence still open when the input has been quiet for long is a reply
  // cut short: dropped whole, nothing of it a key.
  if (next == '[') {
    Step s = csi_step(b, at);
    if (s.kind == Step::kIncomplete && at_end) return nothing_step(b.size() - at);
    return s;
  }
  if (next == 'O') {
    if (at + 2 >= b.size()) return at_end ? nothing_step(b.size() - at) : incomplete_step();
    if (auto k = letter_key(b[at + 2])) return event_step(*k, 3);
    if (b[at + 2] == 'M') return event_step(code_key(KeyCode::kEnter), 3);
    return nothing_step(3);
  }
  if (next == '\x1b') return event_step(code_key(KeyCode::kEsc), 1);
  if (starts_string(next)) return Step{Step::kStringStart, {}, 2};
  if (c1 != 0) return nothing_step(2);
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
  if (key.modifiers & mods::kMeta) out += "Meta+";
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
        kPasteStart.substr(0, pending_.size() - after) ==
            std::string_view(pending_).substr(after)) {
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

std::size_t InputDecoder::skip_string(std::size_t at) {
  for (std::size_t i = at; i < pending_.size(); ++i) {
    const char c = pending_[i];
    // BEL ends an OSC (xterm's replies end so); CAN and SUB cancel any string.
    if ((c == '\x07' && string_is_osc_) || c == '\x18' || c == '\x1a') {
      in_string_ = false;
      return i + 1;
    }
    if (c == '\xc2') {
      // The 8-bit terminator (ST, C2 9C), or the start of a character.
      if (i + 1 == pending_.size()) return i;
      if (pending_[i + 1] != '\x9c') continue;
      in_string_ = false;
      return i + 2;
    }
    if (c != '\x1b') continue;
    // Held: it may be the first byte of the terminator ESC \.
    if (i + 1 == pending_.size()) return i;
    in_string_ = false;
    // Any other ESC ends the string and starts what comes next.
    return pending_[i + 1] == '\\' ? i + 2 : i;
  }
  return pending_.size();
}

std::optional<std::chrono::milliseconds> InputDecoder::settle_wait() const {
  if (in_string_) return kOpenStringWait;
  if (in_paste_) {
    // Only an end marker that is the last byte received may be the end.
    return pending_ == kPasteEnd ? kSequenceWait : kOpenPasteWait;
  }
  if (pending_.empty()) return std::nullopt;
  // C2 alone may be the first byte of an 8-bit control.
  const bool escape =
      pending_.front() == '\x1b' || pending_ == "\xc2" || c1_introducer(pending_, 0) != 0;
  return escape ? kEscapeWait : kSequenceWait;
}

void InputDecoder::decode(std::vector<InputEvent>& out, bool at_end) {
  std::size_t at = 0;
  while (true) {
    if (in_paste_) {
      pending_.erase(0, at);
      take_paste(out);
      return;
    }
    if (in_string_) {
      at = skip_string(at);
      if (in_string_) break;
      continue;
    }
    if (at >= pending_.size()) break;
    Step s = next_step(pending_, at, at_end);
    if (s.kind == Step::kIncomplete) break;
    if (s.kind != Step::kEvent) dropped_ = true;
    if (s.kind == Step::kStringStart) {
      in_string_ = true;
      string_is_osc_ = pending_[at + 1] == ']' || pending_[at + 1] == '\x9d';
    }
    at += s.used;
    if (s.kind == Step::kEvent) out.push_back(std::move(s.event));
    if (s.kind == Step::kPasteStart) in_paste_ = true;
  }
  pending_.erase(0, at);
}

void InputDecoder::mark_alone(std::vector<InputEvent>& out, bool fresh) const {
  if (!fresh || dropped_ || has_pending() || out.size() != 1) return;
  if (auto* key = std::get_if<KeyEvent>(&out.front())) key->alone = true;
}

std::vector<InputEvent> InputDecoder::feed(std::string_view bytes) {
  std::vector<InputEvent> out;
  const bool fresh = !has_pending();
  dropped_ = false;
  // A lone ESC that ended the previous read is the Esc key unless a sequence
  // ("[", "O" or a string's introducer) goes on: Alt+key arrives in one
  // write, so Esc pressed just before a digit stays Esc and the digit; a
  // terminal's reply cut between two reads stays one reply.
  if (!in_paste_ && !in_string_ && pending_ == "\x1b" && !bytes.empty() && bytes.front() != '[' &&
      bytes.front() != 'O' && !starts_string(bytes.front()))
    decode(out, true);
  pending_.append(bytes);
  decode(out, false);
  mark_alone(out, fresh);
  held_alone_ = fresh && out.empty() && !dropped_ && !in_paste_ && !in_string_ && has_pending();
  return out;
}

std::vector<InputEvent> InputDecoder::flush() {
  std::vector<InputEvent> out;
  const bool held_alone = std::exchange(held_alone_, false);
  dropped_ = false;
  if (in_string_) {
    // Its end never came: the string is dropped and keys are keys again.
    in_string_ = false;
    pending_.clear();
    dropped_ = true;
    return out;
  }
  if (in_paste_) {
    // Quiet after the paste: an end marker held at the end ends it; without
    // one, what it holds (a cut marker included) is its text.
    if (std::string_view(pending_).substr(0, kPasteEnd.size()) != kPasteEnd) keep_pasted(pending_);
    pending_.clear();
    end_paste(out);
    return out;
  }
  decode(out, true);
  mark_alone(out, held_alone);
  return out;
}

}  // namespace korvel::tui::kit
