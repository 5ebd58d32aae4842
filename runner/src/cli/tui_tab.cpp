#include "cli/tui_tab.h"

#include <array>
#include <string>
#include <utility>

#include "util/text.h"

namespace korvel::cli {

std::optional<std::size_t> parse_tui_tab(std::string_view text) {
  const std::string key = util::ascii_lower(util::trim(text));
  static constexpr std::array<std::pair<std::string_view, std::size_t>, 13> kNames = {{
      {"1", 0},
      {"general", 0},
      {"2", 1},
      {"runner", 1},
      {"runners", 1},
      {"status", 1},
      {"config", 1},
      {"runner-status", 1},
      {"runner_status", 1},
      {"3", 2},
      {"runs", 2},
      {"4", 3},
      {"approvals", 3},
  }};
  for (const auto& [name, tab] : kNames) {
    if (name == key) return tab;
  }
  return std::nullopt;
}

Error unknown_tui_tab_error(std::string_view text) {
  return Error::format(
      "unknown --tab value {}; expected one of: runner (1), config (2), runs (3), approvals (4)",
      util::quoted(text));
}

}  // namespace korvel::cli
