#include "desktop/frontend/assets/siphash.h"

#include <bit>
#include <cstddef>

namespace korvel::frontend_assets {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  SipState(std::uint64_t k0, std::uint64_t k1)
      : v0(k0 ^ 0x736f6d6570736575ULL),
        v1(k1 ^ 0x646f72616e646f6dULL),
        v2(k0 ^ 0x6c7967656e657261ULL),
        v3(k1 ^ 0x7465646279746573ULL) {}

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void rounds(int n) {
    for (int i = 0; i < n; ++i) round();
  }

  void compress(std::uint64_t m, int c_rounds) {
    v3 ^= m;
    rounds(c_rounds);
    v0 ^= m;
  }

  std::uint64_t word() const { return v0 ^ v1 ^ v2 ^ v3; }
};

// Byte i of the message goes to bits 8*i of its word, whatever the host order.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < n; ++i) w |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return w;
}

// Runs the compression of every message word, the last one carrying the
// length's low byte in its top byte.
void absorb(SipState& s, std::string_view data, int c_rounds) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(p + i, 8), c_rounds);
  std::uint64_t last = load_le(p + whole, n - whole) | (static_cast<std::uint64_t>(n & 0xff) << 56);
  s.compress(last, c_rounds);
}

}  // namespace

std::uint64_t siphash_64(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                         std::string_view data) {
  SipState s(k0, k1);
  absorb(s, data, c_rounds);
  s.v2 ^= 0xff;
  s.rounds(d_rounds);
  return s.word();
}

SipHash128 siphash_128(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                       std::string_view data) {
  SipState s(k0, k1);
  // The 128-bit variant differs from the 64-bit one only in these three
  // constants, which keep the two outputs of one key unrelated.
  s.v1 ^= 0xee;
  absorb(s, data, c_rounds);
  s.v2 ^= 0xee;
  s.rounds(d_rounds);
  SipHash128 out;
  out.h1 = s.word();
  s.v1 ^= 0xdd;
  s.rounds(d_rounds);
  out.h2 = s.word();
  return out;
}

SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  return siphash_128(1, 3, k0, k1, data);
}

}  // namespace korvel::frontend_assets
