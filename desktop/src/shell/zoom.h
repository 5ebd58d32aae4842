// The main web view's zoom: the View menu's steps and their limits.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>

namespace korvel::desktop {

// The current zoom factor; 1.0 at start, in memory only.
struct ZoomState {
  std::mutex mutex;
  double factor = 1.0;
};

inline constexpr double kZoomStep = 0.1;
inline constexpr double kZoomMin = 0.3;
inline constexpr double kZoomMax = 3.0;

// The factor after the menu item `id` from `current`; none for an item that is
// not a zoom item. No rounding: steps add 0.1 as a double does.
std::optional<double> next_zoom(std::string_view id, double current);

}  // namespace korvel::desktop
