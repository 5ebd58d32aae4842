// The merged input of the UI: keys, pastes, resizes and draw requests.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "tui/kit/key.h"

namespace korvel::tui {

struct TuiKey {
  kit::KeyEvent key;
};
struct TuiPaste {
  std::string text;
};
struct TuiResize {
  std::uint16_t width, height;
};
struct TuiDraw {};
// Input was dropped as the rest of a terminal's reply cut by a pause; any key
// typed in it was lost, and the user is told.
struct TuiDropped {};

using TuiEvent = std::variant<TuiKey, TuiPaste, TuiResize, TuiDraw, TuiDropped>;

}  // namespace korvel::tui
