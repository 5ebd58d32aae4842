#include "tui/console_keys.h"

#include <algorithm>
#include <optional>
#include <string>

#include "util/text.h"

namespace korvel::tui {
namespace {

namespace cs = platform::console_state;
using kit::KeyCode;

// The Windows virtual-key codes this translation knows.
namespace vk {
constexpr std::uint16_t kBack = 0x08, kTab = 0x09, kReturn = 0x0D, kShift = 0x10, kControl = 0x11,
                        kMenu = 0x12, kPause = 0x13, kCapital = 0x14, kEscape = 0x1B, kPrior = 0x21,
                        kNext = 0x22, kEnd = 0x23, kHome = 0x24, kLeft = 0x25, kUp = 0x26,
                        kRight = 0x27, kDown = 0x28, kInsert = 0x2D, kDelete = 0x2E, kLWin = 0x5B,
                        kRWin = 0x5C, kApps = 0x5D, kF1 = 0x70, kF20 = 0x83, kNumLock = 0x90,
                        kScroll = 0x91, kLShift = 0xA0, kRMenu = 0xA5;
}  // namespace vk

std::optional<KeyCode> named_key(std::uint16_t v) {
  switch (v) {
    case vk::kBack:
      return KeyCode::kBackspace;
    case vk::kTab:
      return KeyCode::kTab;
    case vk::kReturn:
      return KeyCode::kEnter;
    case vk::kEscape:
      return KeyCode::kEsc;
    case vk::kPrior:
      return KeyCode::kPageUp;
    case vk::kNext:
      return KeyCode::kPageDown;
    case vk::kEnd:
      return KeyCode::kEnd;
    case vk::kHome:
      return KeyCode::kHome;
    case vk::kLeft:
      return KeyCode::kLeft;
    case vk::kUp:
      return KeyCode::kUp;
    case vk::kRight:
      return KeyCode::kRight;
    case vk::kDown:
      return KeyCode::kDown;
    case vk::kInsert:
      return KeyCode::kInsert;
    case vk::kDelete:
      return KeyCode::kDelete;
    default:
      return std::nullopt;
  }
}

bool modifier_alone(std::uint16_t v) {
  return v == vk::kShift || v == vk::kControl || v == vk::kMenu || v == vk::kCapital ||
         v == vk::kLWin || v == vk::kRWin || v == vk::kApps || v == vk::kNumLock ||
         v == vk::kScroll || v == vk::kPause || (v >= vk::kLShift && v <= vk::kRMenu);
}

bool is_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDFFF; }

}  // namespace

std::optional<kit::KeyEvent> console_key_event(const platform::ConsoleKey& key) {
  const std::uint16_t v = key.virtual_key;
  if (v == 0 || modifier_alone(v)) return std::nullopt;
  const std::uint32_t st = key.control_state;
  const bool shift = (st & cs::kShift) != 0;
  const bool ctrl = (st & (cs::kLeftCtrl | cs::kRightCtrl)) != 0;
  const bool alt = (st & (cs::kLeftAlt | cs::kRightAlt)) != 0;
  std::uint8_t mods = kit::mods::kNone;
  if (shift) mods |= kit::mods::kShift;
  if (ctrl) mods |= kit::mods::kControl;
  if (alt) mods |= kit::mods::kAlt;

  std::optional<kit::KeyEvent> out;
  if (auto code = named_key(v)) {
    out = kit::code_key(*code, mods);
    if (*code == KeyCode::kTab && shift) {
      out->code = KeyCode::kBackTab;  // as ESC [ Z: Shift is what makes it BackTab
      out->modifiers &= static_cast<std::uint8_t>(~kit::mods::kShift);
    }
  } else if (v >= vk::kF1 && v <= vk::kF20) {
    out = kit::KeyEvent{KeyCode::kF, 0, static_cast<std::uint8_t>(v - vk::kF1 + 1), mods};
  } else {
    const char16_t u = key.unit;
    const bool printable = u >= 0x20 && u != 0x7F && !is_surrogate(u);
    const bool alt_gr = ctrl && (st & cs::kRightAlt) != 0 && printable;
    if (alt_gr) {
      out = kit::char_key(u);
    } else if (ctrl && v >= 'A' && v <= 'Z') {
      // The console types a control code (Ctrl+C is U+0003), or nothing: the
      // key is the letter.
      mods &= static_cast<std::uint8_t>(~kit::mods::kShift);
      out = kit::char_key(static_cast<char32_t>(v - 'A' + 'a'), mods);
    } else if (printable) {
      // A shifted character comes as the character alone, as a terminal
      // sends it.
      mods &= static_cast<std::uint8_t>(~kit::mods::kShift);
      out = kit::char_key(u, mods);
    } else if (ctrl && v >= '0' && v <= '9') {
      mods &= static_cast<std::uint8_t>(~kit::mods::kShift);
      out = kit::char_key(static_cast<char32_t>(v), mods);
    } else if (ctrl && v == ' ') {
      out = kit::char_key(U' ', kit::mods::kControl | (alt ? kit::mods::kAlt : 0));
    } else {
      return std::nullopt;
    }
  }
  out->kind = key.key_down ? kit::KeyKind::kPress : kit::KeyKind::kRelease;
  return out;
}

void ConsoleKeyTranslator::feed_text(char32_t c, kit::InputDecoder& decoder,
                                     std::vector<kit::InputEvent>& out) {
  std::string bytes;
  util::append_utf8(bytes, c);
  for (auto& e : decoder.feed(bytes)) out.push_back(std::move(e));
}

void ConsoleKeyTranslator::feed(const platform::ConsoleKey& key, kit::InputDecoder& decoder,
                                std::vector<kit::InputEvent>& out) {
  const unsigned presses = std::clamp<unsigned>(key.repeat_count, 1, kMaxRepeatPresses);
  if (key.virtual_key == 0) {
    // Text alone, as a console composes it or passes a terminal's bytes on.
    if (!key.key_down || key.unit == 0) return;
    char32_t c = key.unit;
    if (key.unit >= 0xD800 && key.unit <= 0xDBFF) {
      high_surrogate_ = key.unit;
      return;
    }
    if (key.unit >= 0xDC00 && key.unit <= 0xDFFF) {
      if (high_surrogate_ == 0) return;
      c = 0x10000 + ((static_cast<char32_t>(high_surrogate_) - 0xD800) << 10) +
          (static_cast<char32_t>(key.unit) - 0xDC00);
    }
    high_surrogate_ = 0;
    presses_ += presses;
    for (unsigned i = 0; i < presses; ++i) feed_text(c, decoder, out);
    return;
  }
  // A character beyond the Basic Multilingual Plane typed by a key comes as
  // two records with the same virtual key, one unit each.
  if (key.key_down && key.unit >= 0xD800 && key.unit <= 0xDBFF) {
    high_surrogate_ = key.unit;
    return;
  }
  if (key.key_down && key.unit >= 0xDC00 && key.unit <= 0xDFFF) {
    if (high_surrogate_ == 0) return;
    const char32_t c = 0x10000 + ((static_cast<char32_t>(high_surrogate_) - 0xD800) << 10) +
                       (static_cast<char32_t>(key.unit) - 0xDC00);
    high_surrogate_ = 0;
    std::uint8_t mods = (key.control_state & (cs::kLeftAlt | cs::kRightAlt)) &&
                                !(key.control_state & (cs::kLeftCtrl | cs::kRightCtrl))
                            ? kit::mods::kAlt
                            : kit::mods::kNone;
    if (decoder.has_pending())
      for (auto& e : decoder.flush()) out.push_back(std::move(e));
    presses_ += presses;
    for (unsigned i = 0; i < presses; ++i) out.push_back(kit::char_key(c, mods));
    return;
  }
  auto event = console_key_event(key);
  if (!event) return;
  if (event->kind == kit::KeyKind::kPress && decoder.has_pending())
    for (auto& e : decoder.flush()) out.push_back(std::move(e));
  out.push_back(*event);
  if (event->kind != kit::KeyKind::kRelease) presses_ += presses;
  for (unsigned i = 1; i < presses && event->kind != kit::KeyKind::kRelease; ++i) {
    kit::KeyEvent again = *event;
    again.kind = kit::KeyKind::kRepeat;
    out.push_back(again);
  }
}

}  // namespace korvel::tui
