// The one bound on a line of an agent program's standard output, for every
// kind that speaks one JSON value a line.
#pragma once

#include <cstddef>
#include <string_view>

namespace korvel::agent {

// Memory stays bounded whatever an agent writes: a longer line is cut here.
inline constexpr std::size_t kAgentMaxLineBytes = 16 * 1024 * 1024;

// A cut line may have been the one that ends the turn (a reply's result, a
// turn's completion): the reader stops at it, so the turn fails at once with
// this reason instead of waiting for an ending that was cut away.
inline constexpr std::string_view kAgentLineOverCap = "agent output line over 16 MiB";

}  // namespace korvel::agent
