#include "desktop/frontend/assets/siphash.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace korvel::frontend_assets {
namespace {

// The hash's bytes as the reference code writes them: each word little-endian.
std::string le_hex(std::uint64_t w) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02X}", (w >> (8 * i)) & 0xff);
  return out;
}

std::string hex128(const SipHash128& h) { return le_hex(h.h1) + le_hex(h.h2); }

// Messages 00 01 02 ... of the given length, as in the SipHash paper's vectors.
std::string counting(std::size_t n) {
  std::string m;
  for (std::size_t i = 0; i < n; ++i) m.push_back(static_cast<char>(i));
  return m;
}

constexpr std::uint64_t kRefK0 = 0x0706050403020100ULL;  // key bytes 00..0f
constexpr std::uint64_t kRefK1 = 0x0f0e0d0c0b0a0908ULL;
constexpr std::uint64_t kTableKey = 0xe207de9eb6020399ULL;

// The expected values come from implementations other than ours: the 2-4-64
// line of length 15 is the SipHash paper's own example; every value was
// produced by OpenSSL 3's SIPHASH MAC (`openssl mac -macopt hexkey:... -macopt
// size:16 -macopt c-rounds:1 -macopt d-rounds:3 SIPHASH`), which agrees with
// the paper's vector.
struct Vector {
  std::size_t length;
  const char* sip13_128_table_key;  // k0 = 0, k1 = kTableKey, as the asset table hashes
  const char* sip13_128_ref_key;
  const char* sip24_128_ref_key;
  const char* sip24_64_ref_key;
};

const Vector kVectors[] = {
    {0, "17517D88742CFD108DDB9D6005B1635F", "E77EBCB22788A5BEFD62DB6ADD303001",
     "A3817F04BA25A8E66DF67214C7550293", "310E0EDD47DB6F72"},
    {1, "40AC92293CAF8C856D5312F7224464D4", "FC6F370460D3EDA85E0573CC2B2FF063",
     "DA87C1D86B99AF44347659119B22FC45", "FD67DC93C539F874"},
    {7, "E96A011F4815BC3188F046F8C0211F10", "1084B923F2AAE0C3A62F2EC80848AB77",
     "A1F1EBBED8DBC153C0B84AA61FF08239", "37D1018BF50002AB"},
    {8, "E1E9B7E221FC8F9D5B2F23ECF4D38BC8", "AA12FEE1D5E3DAB4724F16AB35F9C799",
     "3B62A9BA6258F5610F83E264F31497B4", "6224939A79F5F593"},
    {9, "A223559D1A31EFA5231CBC1DBD21ECBA", "81DDB8042CF33994F4720E0094137C42",
     "264499060AD9BAABC47F8B02BB6D71ED", "B0E4A90BDF82009E"},
    {15, "50C1EF8757069E664F6B5EC2EE9B3C91", "C17E5505B2BD526C2921CDEC1E7E0109",
     "5493E99933B0A8117E08EC0F97CFC3D9", "E545BE4961CA29A1"},
    {16, "5BFC69188116FDBAD486B401EE4AC2F1", "D0A8D95715518EEBB513B0F83D9E1793",
     "6EE2A4CA67B054BBFD3315BF85230577", "DB9BC2577FCC2A3F"},
    {17, "4F01CBA83136BB3C3535C8D05D14FBE4", "234126F93FBB668D975112E8FEBDF7EC",
     "473D06E8738DB89854C066C47AE47740", "9447BE2CF5E99A69"},
};

TEST(SipHash, MatchesIndependentVectorsAcrossBlockBoundaries) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.length);
    std::string m = counting(v.length);
    EXPECT_EQ(hex128(siphash13_128(0, kTableKey, m)), v.sip13_128_table_key);
    EXPECT_EQ(hex128(siphash_128(1, 3, kRefK0, kRefK1, m)), v.sip13_128_ref_key);
    EXPECT_EQ(hex128(siphash_128(2, 4, kRefK0, kRefK1, m)), v.sip24_128_ref_key);
    EXPECT_EQ(le_hex(siphash_64(2, 4, kRefK0, kRefK1, m)), v.sip24_64_ref_key);
  }
}

TEST(SipHash, KeysOfTheTableHashAsOtherImplementationsDo) {
  // Text keys as the table holds them; expected values from OpenSSL as above.
  EXPECT_EQ(hex128(siphash13_128(0, kTableKey, "/index.html")), "7F18A05B010FE967626083BE78B7348E");
  EXPECT_EQ(hex128(siphash13_128(0, kTableKey, "/assets/layout-DhizoCgA.js")),
            "6E5AF5D6FFA1433AF03AEF5F232AFE79");
  // Python 3.11's str/bytes hash is SipHash-1-3-64; with PYTHONHASHSEED=0 its
  // key is zero: hash(b"abc") & (2**64 - 1) == 0xc03bc3a0042630f2.
  EXPECT_EQ(siphash_64(1, 3, 0, 0, "abc"), 0xc03bc3a0042630f2ULL);
}

}  // namespace
}  // namespace korvel::frontend_assets
