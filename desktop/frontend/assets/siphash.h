// SipHash (Aumasson and Bernstein), the keyed hash the embedded asset table's
// perfect hash runs over. The table uses the 1-3 variant with 128-bit output;
// the round counts are parameters so the same code can be checked against the
// published 2-4 vectors too.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvel::frontend_assets {

// The two 64-bit words of a 128-bit SipHash result, in the order the reference
// code writes them out (h1 is the first eight bytes, little-endian).
struct SipHash128 {
  std::uint64_t h1 = 0;
  std::uint64_t h2 = 0;
  friend bool operator==(const SipHash128&, const SipHash128&) = default;
};

// SipHash-c-d over `data` with the key words k0 and k1 (the 16 key bytes read as
// two little-endian words).
std::uint64_t siphash_64(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                         std::string_view data);
SipHash128 siphash_128(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                       std::string_view data);

// SipHash-1-3-128, what the asset table hashes its keys with.
SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data);

}  // namespace korvel::frontend_assets
