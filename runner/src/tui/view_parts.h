// What every tab view draws with: a titled box that shows the focus, a line
// of one style, and the two questions a view asks of its focus path.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "tui/focus.h"
#include "tui/kit/block.h"
#include "tui/kit/styled_text.h"

namespace korvel::tui {

// `title` as drawn, padding included; the border turns yellow with the focus.
inline kit::Block titled_box(std::string title, bool focused) {
  kit::Block block;
  block.title = kit::Line(std::move(title));
  if (focused) block.border_style = kit::fg(kit::colors::kYellow);
  return block;
}

inline kit::Line styled_line(std::string text, kit::Style style) {
  return kit::Line({kit::Span{std::move(text), style}});
}

// The focus is on `id` itself.
inline bool focus_is(const FocusPath& path, std::string_view id) {
  return !path.empty() && path.back() == id;
}
// The focus is on `id` or inside it.
inline bool focus_within(const FocusPath& path, std::string_view id) {
  return std::find(path.begin(), path.end(), id) != path.end();
}

}  // namespace korvel::tui
