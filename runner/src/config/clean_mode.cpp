/*
 * Gives each clean mode its two fixed texts and finds a mode by comparing a text with the
 * spellings of kAllCleanModes, so a new mode must join that array to be readable.
 */
#include "config/clean_mode.h"

namespace korvel::config {

std::string_view clean_mode_spelling(CleanMode mode) {
  switch (mode) {
    case CleanMode::KeepIgnored:
      return "keep-ignored";
    case CleanMode::Allowlist:
      return "allowlist";
    case CleanMode::Full:
      return "full";
  }
  // Only a value outside the enumerators gets here.
  return "keep-ignored";
}

std::string_view clean_mode_display_name(CleanMode mode) {
  switch (mode) {
    case CleanMode::KeepIgnored:
      return "KeepIgnored";
    case CleanMode::Allowlist:
      return "Allowlist";
    case CleanMode::Full:
      return "Full";
  }
  return "KeepIgnored";
}

std::optional<CleanMode> clean_mode_from_spelling(std::string_view text) {
  for (CleanMode mode : kAllCleanModes) {
    if (clean_mode_spelling(mode) == text) return mode;
  }
  return std::nullopt;
}

}  // namespace korvel::config
