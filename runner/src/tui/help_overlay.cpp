/*
 * Draws a fixed list of keys in a centred box above the current view and closes on a few keys. The
 * box is sized from the text itself, and closing only sets a flag, which the owner reads through
 * is_finished.
 */
#include "tui/help_overlay.h"

#include "tui/app.h"
#include "tui/kit/block.h"
#include "tui/kit/paragraph.h"

namespace korvel::tui {

// The count 25 is part of the type and has to change here and in the header with the list. Too few
// entries would leave empty lines at the end.
const std::array<std::string_view, 25>& HelpOverlay::lines() {
  static const std::array<std::string_view, 25> kLines = {
      "Korvel Runner — TUI help",
      "",
      "1–4       jump to view",
      "h/l ←/→   prev/next view",
      "j/k ↑/↓   move selection",
      "↵     open detail",
      "r     force refresh",
      "s     start runner service  (General tab)",
      "x     stop runner service   (General tab)",
      "↵     edit field / toggle  (General + Runners settings panel)",
      "w     save + reload daemon (General + Runners)",
      "Esc   back; cancel an edit (a save conflict asks k/t)",
      "a     accept approval        (Approvals tab)",
      "a     add a runner           (Runners tab)",
      "A     accept for session     (Approvals tab)",
      "d     decline                (Approvals tab)",
      "d     remove highlighted runner (Runners tab)",
      "",
      "Multi-runner picker (Runners / Runs / Approvals):",
      "</,    previous runner",
      ">/.    next runner",
      "Alt+N  jump to runner N (1–9)",
      "q / Ctrl+C  quit TUI (asks for confirmation)",
      "Q           stop daemon (asks for confirmation)",
      "?     toggle this help",
  };
  return kLines;
}

void HelpOverlay::render(const kit::Rect& area, kit::Buffer& buf) {
  kit::Paragraph text;
  for (std::string_view l : lines()) text.lines.emplace_back(std::string(l));
  // The text's own size is the minimum, so the box can grow past 60 by 60 on a small screen.
  const auto [min_w, min_h] = boxed_size(text.lines);
  const kit::Rect box = centered_rect_at_least(60, 60, min_w, min_h, area);
  // Wipes what the view below drew there, or it would show between the words.
  buf.clear(box);
  kit::Block block;
  // Too short for every line (the close key is the last one): the title
  // says how to close it.
  block.title = kit::Line(box.height < min_h ? " Help — Esc / ? / q close " : " Help ");
  block.render(box, buf);
  text.render(kit::Block::inner(box), buf);
}

bool HelpOverlay::handle_key(const kit::KeyEvent& key, OverlayCtx&) {
  using kit::KeyCode;
  const bool is_char = key.code == KeyCode::kChar;
  // While the box is open, "q" and Ctrl+C close it and do not quit.
  if (key.code == KeyCode::kEsc || (is_char && (key.ch == U'?' || key.ch == U'q')) ||
      (is_char && key.ch == U'c' && (key.modifiers & kit::mods::kControl))) {
    closed_ = true;
  }
  return false;
}

}  // namespace korvel::tui
