// 16-byte UUID values: parsing of the accepted text forms, the lower-case
// hyphenated output form, random (v4) and name-based SHA-1 (v5) generation.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace korvel::util {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil UUID (all sixteen bytes zero).
  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // Accepts the four text forms, hex digits in either case:
  //   hyphenated  67e55044-10b1-426f-9247-bb680e5fe0c8   (36 characters)
  //   simple      67e5504410b1426f9247bb680e5fe0c8       (32 characters)
  //   braced      {67e55044-10b1-426f-9247-bb680e5fe0c8}
  //   URN         urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8
  // On failure the error's message is the whole text shown to users:
  // "UUID parsing failed: " followed by the reason (see parse_failure_reason).
  static Result<Uuid> parse(std::string_view text);
  // The reason alone, for text that parse() refuses, one of
  //   "invalid character: found `{c}` at {1-based byte position}"
  //   "invalid length: expected length 32 for simple format, found {n}"
  //   "invalid group count: expected 5, found {n}"
  //   "invalid group length in group {g}: expected {e}, found {n}"
  // Only meaningful when parse() fails.
  static std::string parse_failure_reason(std::string_view text);

  // Version 4 from the operating system's random source.
  static Uuid new_v4();
  // Version 5 (RFC 4122 section 4.3): SHA-1 over namespace bytes then `name`.
  static Uuid new_v5(const Uuid& name_space, std::string_view name);

  // RFC 4122 name-space identifiers.
  static constexpr Uuid namespace_dns() {
    return Uuid(Bytes{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f,
                      0xd4, 0x30, 0xc8});
  }
  static constexpr Uuid namespace_url() {
    return Uuid(Bytes{0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f,
                      0xd4, 0x30, 0xc8});
  }
  static constexpr Uuid namespace_oid() {
    return Uuid(Bytes{0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f,
                      0xd4, 0x30, 0xc8});
  }

  const Bytes& bytes() const { return bytes_; }
  bool is_nil() const;
  // The version nibble (4 for random, 5 for name-based SHA-1).
  int version() const { return bytes_[6] >> 4; }

  // Lower-case hyphenated, 36 characters.
  std::string to_string() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

struct UuidHash {
  std::size_t operator()(const Uuid& u) const noexcept;
};

}  // namespace korvel::util

template <>
struct std::hash<korvel::util::Uuid> : korvel::util::UuidHash {};

// `{}` writes the lower-case hyphenated form; width and fill do not apply.
template <>
struct fmt::formatter<korvel::util::Uuid> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(const korvel::util::Uuid& u, Ctx& ctx) const {
    std::string s = u.to_string();
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
