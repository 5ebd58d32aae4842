// The start tab of the terminal UI from the `tui --tab` text.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "util/error.h"

namespace korvel::cli {

// Trims white space, lower-cases ASCII letters and maps: "1"/"general" -> 0;
// "2", "runner", "runners", "status", "config", "runner-status",
// "runner_status" -> 1; "3"/"runs" -> 2; "4"/"approvals" -> 3. Anything else,
// the empty text included, gives none.
std::optional<std::size_t> parse_tui_tab(std::string_view text);

// The error for a text parse_tui_tab does not recognise, showing it as typed.
Error unknown_tui_tab_error(std::string_view text);

}  // namespace korvel::cli
