/*
 * Moves a zoom factor by one step and clamps it: 2.95 zoomed in gives 3.0, not 3.05.
 */
#include "desktop/src/shell/zoom.h"

#include <algorithm>

namespace korvel::desktop {

std::optional<double> next_zoom(std::string_view id, double current) {
  if (id == "zoom_in") return std::min(current + kZoomStep, kZoomMax);
  if (id == "zoom_out") return std::max(current - kZoomStep, kZoomMin);
  if (id == "zoom_reset") return 1.0;
  return std::nullopt;
}

}  // namespace korvel::desktop
