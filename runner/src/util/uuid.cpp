#include "util/uuid.h"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "util/text.h"

namespace korvel::util {

namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
// Where each group of the hyphenated form starts, and how long it is.
constexpr std::size_t kGroupStart[5] = {0, 9, 14, 19, 24};
constexpr std::size_t kGroupLength[5] = {8, 4, 4, 4, 12};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, with hyphens skipped at the given positions.
bool parse_digits(std::string_view s, bool hyphenated, Uuid::Bytes& out) {
  std::size_t n = 0;
  int high = -1;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return false;
      continue;
    }
    int v = hex_value(s[i]);
    if (v < 0) return false;
    if (high < 0) {
      high = v;
    } else {
      out[n++] = static_cast<std::uint8_t>(high << 4 | v);
      high = -1;
    }
  }
  return n == 16;
}

bool try_parse(std::string_view text, Uuid::Bytes& out) {
  switch (text.size()) {
    case 32:
      return parse_digits(text, false, out);
    case 36:
      return parse_digits(text, true, out);
    case 38:
      return text.front() == '{' && text.back() == '}' &&
             parse_digits(text.substr(1, 36), true, out);
    case 45:
      return text.starts_with(kUrnPrefix) && parse_digits(text.substr(9), true, out);
    default:
      return false;
  }
}

// The operating system's random source (getrandom on Linux, BCryptGenRandom on
// Windows), through Boost.UUID's generator that reads it for every identifier.
// One for the process, never destroyed, rather than one per thread: with the
// Windows toolchain's emulated thread-local storage a thread's objects are
// freed before their destructors run when it ends, and the generator's would
// close a handle it read from freed memory.
boost::uuids::uuid random_uuid() {
  try {
    // Left to the process's end: threads may make identifiers until then.
    static boost::uuids::random_generator_pure* const gen = new boost::uuids::random_generator_pure;
    static std::mutex m;
    std::lock_guard lock(m);
    return (*gen)();
  } catch (const std::exception& e) {
    // Without a random source no identifier can be made safely; this does not
    // happen on any system we run on.
    std::fprintf(stderr, "no random source: %s\n", e.what());
    std::abort();
  }
}

}  // namespace

Result<Uuid> Uuid::parse(std::string_view text) {
  Bytes bytes{};
  if (try_parse(text, bytes)) return Uuid(bytes);
  return Err(Error("UUID parsing failed: " + parse_failure_reason(text)));
}

std::string Uuid::parse_failure_reason(std::string_view text) {
  // Strip a wrapper first so that positions and lengths speak of the digits,
  // but report character positions in the whole text (1-based).
  std::string_view inner = text;
  std::size_t offset = 0;
  bool simple = false;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    inner = text.substr(1, text.size() - 2);
    offset = 1;
  } else if (text.starts_with(kUrnPrefix)) {
    inner = text.substr(kUrnPrefix.size());
    offset = kUrnPrefix.size();
  } else {
    simple = true;
  }

  std::size_t hyphens = 0;
  std::size_t bounds[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < inner.size();) {
    DecodedChar d = decode_utf8_at(inner, i);
    if (d.code_point == '-') {
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (!d.valid || d.code_point >= 0x80 || hex_value(static_cast<char>(d.code_point)) < 0) {
      std::string found;
      append_utf8(found, d.code_point);
      return fmt::format("invalid character: found `{}` at {}", found, i + offset + 1);
    }
    i += d.length;
  }

  if (hyphens == 0 && simple) {
    return fmt::format("invalid length: expected length 32 for simple format, found {}",
                       text.size());
  }
  if (hyphens != 4) return fmt::format("invalid group count: expected 5, found {}", hyphens + 1);
  for (std::size_t g = 0; g < 4; ++g) {
    if (bounds[g] != kGroupStart[g + 1] - 1) {
      return fmt::format("invalid group length in group {}: expected {}, found {}", g,
                         kGroupLength[g], bounds[g] - kGroupStart[g]);
    }
  }
  // The first four groups are right, so the last one has the wrong length.
  return fmt::format("invalid group length in group 4: expected 12, found {}",
                     inner.size() - kGroupStart[4]);
}

Uuid Uuid::new_v4() {
  const boost::uuids::uuid r = random_uuid();
  Bytes b;
  std::memcpy(b.data(), r.data, b.size());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

Uuid Uuid::new_v5(const Uuid& name_space, std::string_view name) {
  boost::uuids::uuid ns;
  std::memcpy(ns.data, name_space.bytes_.data(), 16);
  boost::uuids::name_generator_sha1 gen(ns);
  boost::uuids::uuid u = gen(name.data(), name.size());
  Bytes b;
  std::memcpy(b.data(), u.data, 16);
  return Uuid(b);
}

bool Uuid::is_nil() const {
  for (auto b : bytes_) {
    if (b) return false;
  }
  return true;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  // Written in place: ids are formatted on every request a runner makes.
  std::string out(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    out[at++] = kHex[bytes_[i] >> 4];
    out[at++] = kHex[bytes_[i] & 0x0F];
  }
  return out;
}

std::size_t UuidHash::operator()(const Uuid& u) const noexcept {
  // FNV-1a over the bytes: v4 ids are random already, v5 ones are SHA-1 output.
  std::uint64_t h = 1469598103934665603ull;
  for (auto b : u.bytes()) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return static_cast<std::size_t>(h);
}

}  // namespace korvel::util
