/*
 * The suffix is cut off first, then three fields pass one by one through the same digit reader,
 * and the first bad one ends the parse without a value. Ordering compares number by number and
 * turns to the prerelease flag only on a tie.
 */
#include "util/version_core.h"

#include <limits>

namespace korvel::util {

namespace {

std::optional<std::uint32_t> parse_field(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value never gets near wrapping: 4294967296 is
    // refused at its last digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::strong_ordering VersionCore::operator<=>(const VersionCore& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // A prerelease sorts before the release: true < false here.
  return other.prerelease <=> prerelease;
}

std::optional<VersionCore> parse_version_core(std::string_view text) {
  VersionCore v;
  std::string_view core = text;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    v.prerelease = true;
  }
  std::uint32_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.');
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    auto value = parse_field(core.substr(0, dot));
    if (!value) return std::nullopt;
    *fields[i] = *value;
    core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
  }
  return v;
}

}  // namespace korvel::util
