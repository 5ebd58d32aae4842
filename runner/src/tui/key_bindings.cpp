/*
 * Builds the default key tables, one map per context, and finds the action for a key by trying the
 * caller's contexts in order. The same key may therefore mean different things in different
 * contexts, and the caller's order decides which one wins.
 */
#include "tui/key_bindings.h"

namespace korvel::tui {
namespace {

// The character itself tells capitals apart: "q" quits, while "Q" stops the daemon.
BindingKey ch_binding(char32_t c, std::uint8_t m = kit::mods::kNone) {
  return {kit::KeyCode::kChar, c, 0, m};
}
BindingKey code_binding(kit::KeyCode c) { return {c, 0, 0, kit::mods::kNone}; }

}  // namespace

KeyBindings build_key_bindings() {
  using A = TuiAction;
  using kit::KeyCode;
  BindingMap global{
      {ch_binding(U'c', kit::mods::kControl), {A::kQuit}},
      {ch_binding(U'q'), {A::kQuit}},
      {ch_binding(U'Q'), {A::kStopDaemon}},
      {ch_binding(U'?'), {A::kToggleHelp}},
      {ch_binding(U'r'), {A::kRefresh}},
  };
  BindingMap tabs{
      {code_binding(KeyCode::kTab), {A::kNextTab}},
      {code_binding(KeyCode::kBackTab), {A::kPrevTab}},
      {ch_binding(U'h'), {A::kPrevTab}},
      {ch_binding(U'l'), {A::kNextTab}},
      {code_binding(KeyCode::kLeft), {A::kPrevTab}},
      {code_binding(KeyCode::kRight), {A::kNextTab}},
  };
  // Key "1" gives index 0 and "4" gives index 3.
  for (std::size_t i = 0; i < 4; ++i)
    tabs[ch_binding(U'1' + static_cast<char32_t>(i))] = {A::kGoToTab, i};
  BindingMap list{
      {ch_binding(U'j'), {A::kMoveDown}},
      {ch_binding(U'k'), {A::kMoveUp}},
      {code_binding(KeyCode::kDown), {A::kMoveDown}},
      {code_binding(KeyCode::kUp), {A::kMoveUp}},
      {code_binding(KeyCode::kEnter), {A::kOpen}},
      {code_binding(KeyCode::kEsc), {A::kBack}},
      {ch_binding(U'<'), {A::kPrevRunner}},
      {ch_binding(U','), {A::kPrevRunner}},
      {ch_binding(U'>'), {A::kNextRunner}},
      {ch_binding(U'.'), {A::kNextRunner}},
  };
  // Alt keeps these apart from the plain digits that pick a tab; Alt+1 is runner index 0.
  for (std::size_t i = 0; i < 9; ++i) {
    list[ch_binding(U'1' + static_cast<char32_t>(i), kit::mods::kAlt)] = {A::kJumpRunner, i};
  }
  KeyBindings out;
  out.emplace_back(KeyContext::kGlobal, std::move(global));
  out.emplace_back(KeyContext::kTabs, std::move(tabs));
  out.emplace_back(KeyContext::kList, std::move(list));
  // Left empty on purpose of use: a lookup limited to this context never turns typed text into an
  // action.
  out.emplace_back(KeyContext::kTextEntry, BindingMap{});
  return out;
}

std::optional<TuiAction> lookup_key_binding(const kit::KeyEvent& key,
                                            const std::vector<KeyContext>& contexts,
                                            const KeyBindings& bindings) {
  const BindingKey k = BindingKey::of(key);
  // A key missing in one context falls through to the next; nullopt means that none binds it.
  for (KeyContext ctx : contexts) {
    for (const auto& [c, map] : bindings) {
      if (c != ctx) continue;
      if (auto it = map.find(k); it != map.end()) return it->second;
      break;  // only the first entry of a context counts
    }
  }
  return std::nullopt;
}

}  // namespace korvel::tui
