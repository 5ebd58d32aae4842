// How a worktree is scrubbed when it goes back to its pool.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace korvel::config {

// Declaration order matters: it is the order error messages and help list them in.
enum class CleanMode : unsigned char {
  KeepIgnored,  // the default: keeps git-ignored files so the next run starts warm
  Allowlist,    // like Full, but keeps files matching the work dir's keep_paths
  Full,         // pristine: removes ignored files too
};

inline constexpr std::array<CleanMode, 3> kAllCleanModes = {CleanMode::KeepIgnored,
                                                            CleanMode::Allowlist, CleanMode::Full};

inline constexpr CleanMode kDefaultCleanMode = CleanMode::KeepIgnored;

// The spelling in config.toml, JSON and on the command line: "keep-ignored",
// "allowlist", "full".
std::string_view clean_mode_spelling(CleanMode mode);

// The display name: "KeepIgnored", "Allowlist", "Full".
std::string_view clean_mode_display_name(CleanMode mode);

// Exact, case-sensitive match against the spellings above.
std::optional<CleanMode> clean_mode_from_spelling(std::string_view text);

}  // namespace korvel::config
