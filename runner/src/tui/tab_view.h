// The tabs of the UI and the interface each tab's view implements.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "config/paths.h"
#include "tui/app_data.h"
#include "tui/app_event.h"
#include "tui/focus.h"
#include "tui/frame.h"
#include "tui/frame_requester.h"
#include "tui/key_bindings.h"
#include "tui/kit/key.h"

namespace korvel::tui {

enum class TuiTab : std::uint8_t { kGeneral, kRunners, kRuns, kApprovals };
inline constexpr std::size_t kTabCount = 4;

inline TuiTab next_tab(TuiTab t) {
  return static_cast<TuiTab>((static_cast<unsigned>(t) + 1) % kTabCount);
}
inline TuiTab prev_tab(TuiTab t) {
  return static_cast<TuiTab>((static_cast<unsigned>(t) + 3) % kTabCount);
}
// "General", "Runners", "Runs", "Approvals".
std::string_view tab_title(TuiTab t);

// What a view may use while it handles input.
struct ViewCtx {
  const AppEventSender& events;
  AppData& data;
  const KeyBindings& key_bindings;
  config::Paths paths;
  const FrameRequester& frames;
  // The current tab's focus path (none outside a tab).
  FocusPath* focus = nullptr;
};

class TabView {
 public:
  virtual ~TabView() = default;
  virtual TuiTab tab() const = 0;
  virtual void render(const kit::Rect& area, kit::Buffer& buf, const AppData& data,
                      const FocusPath& focus) = 0;
  // Rebuilt from the current state on every call.
  virtual std::vector<FocusNode> focus_tree(const ViewCtx& ctx) const = 0;
  // Returns pass_on: false when the view consumed the key.
  virtual bool handle_key(const kit::KeyEvent& key, ViewCtx& ctx) = 0;
  // Enter on a focused enterable leaf; true when the view acted on it.
  virtual bool activate(std::string_view /*focus_id*/, ViewCtx& /*ctx*/) { return false; }
  // True when the view took the text.
  virtual bool handle_paste(std::string_view /*text*/) { return false; }
  // The same with what the view may use; the router calls this one.
  virtual bool handle_paste(std::string_view text, ViewCtx& /*ctx*/) { return handle_paste(text); }
  virtual std::vector<KeyContext> key_contexts(const FocusPath& /*focus*/) const { return {}; }
  virtual std::optional<CellPos> cursor_position() const { return std::nullopt; }
  // Re-synchronises the view's selection with `data`.
  virtual void on_data_changed(const AppData& /*data*/) {}
};

}  // namespace korvel::tui
