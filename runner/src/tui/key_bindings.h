// The key table: contexts of bindings from keys to UI actions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tui/kit/key.h"

namespace korvel::tui {

enum class KeyContext : std::uint8_t { kGlobal, kTabs, kList, kTextEntry };

struct TuiAction {
  enum Kind : std::uint8_t {
    kQuit,
    kStopDaemon,
    kToggleHelp,
    kRefresh,
    kNextTab,
    kPrevTab,
    kGoToTab,
    kMoveUp,
    kMoveDown,
    kOpen,
    kBack,
    kPrevRunner,
    kNextRunner,
    kJumpRunner,
  } kind;
  std::size_t arg = 0;  // GoToTab's tab, JumpRunner's index
  bool operator==(const TuiAction&) const = default;
};

// A binding matches the key code (with its character or number) and exactly
// the same modifier set; the kind plays no part.
struct BindingKey {
  kit::KeyCode code;
  char32_t ch;
  std::uint8_t number;
  std::uint8_t modifiers;
  bool operator==(const BindingKey&) const = default;
  static BindingKey of(const kit::KeyEvent& k) { return {k.code, k.ch, k.number, k.modifiers}; }
};

struct BindingKeyHash {
  std::size_t operator()(const BindingKey& k) const {
    return (static_cast<std::size_t>(k.code) << 40) ^ (static_cast<std::size_t>(k.ch) << 8) ^
           (static_cast<std::size_t>(k.number) << 4) ^ k.modifiers;
  }
};

using BindingMap = std::unordered_map<BindingKey, TuiAction, BindingKeyHash>;
using KeyBindings = std::vector<std::pair<KeyContext, BindingMap>>;

KeyBindings build_key_bindings();

// The first hit over `contexts` in order; a context missing from the table, or
// with no bindings, is skipped.
std::optional<TuiAction> lookup_key_binding(const kit::KeyEvent& key,
                                            const std::vector<KeyContext>& contexts,
                                            const KeyBindings& bindings);

}  // namespace korvel::tui
