// The help box: the UI's keys in a fixed text, opened by "?" and closed by
// "?", Esc, "q" or Ctrl+C. It consumes every key while open.
#pragma once

#include <array>
#include <string_view>

#include "tui/overlay.h"

namespace korvel::tui {

class HelpOverlay : public Overlay {
 public:
  static const std::array<std::string_view, 25>& lines();

  void render(const kit::Rect& area, kit::Buffer& buf) override;
  bool handle_key(const kit::KeyEvent& key, OverlayCtx& ctx) override;
  bool is_finished() const override { return closed_; }
  bool keeps_lower_layers() const override { return true; }
  // It only shows the keys: any key that closes it may come in a burst.
  bool decides() const override { return false; }

 private:
  bool closed_ = false;
};

}  // namespace korvel::tui
