// Program versions as numbers, for ordering ("0.1.23-rc.7" < "0.1.23").
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel::util {

struct VersionCore {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  bool prerelease = false;  // the text had a suffix after '-'

  bool operator==(const VersionCore&) const = default;
  // By major, minor, patch; a prerelease before the release of the same
  // numbers. Suffix texts are never compared.
  std::strong_ordering operator<=>(const VersionCore& other) const;
};

// Splits at the first '-', then reads the first three '.'-separated fields,
// each one or more decimal digits with an optional leading '+', fitting in 32
// bits. Anything else gives none; nothing is trimmed.
std::optional<VersionCore> parse_version_core(std::string_view text);

}  // namespace korvel::util
