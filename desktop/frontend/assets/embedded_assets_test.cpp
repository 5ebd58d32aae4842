/*
 * Compares what the provider returns with the test folder read straight from disk, so the
 * generator and the decoder are checked together and not against each other. The first tests walk
 * the whole table, then come misses, shared streams and script hashes. The last two compress their
 * own data and call decompress_brotli directly, without a table.
 */
#include "desktop/frontend/assets/embedded_assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "desktop/frontend/assets/generator/table_builder.h"
#include "desktop/frontend/assets/test_asset_table.h"

namespace korvel::frontend_assets {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as an empty
// string.
std::string read_testdata(const fs::path& relative) {
  std::ifstream in(fs::path(KORVEL_ASSET_TESTDATA) / relative, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Every file of the test page, from the folder itself (not through the generator).
std::vector<std::string> testdata_keys() {
  // Keys are the path below the folder with "/" in front and forward slashes throughout. The
  // directory walk has no fixed order, so the tests compare counts or sets, never positions.
  std::vector<std::string> keys;
  for (const auto& e : fs::recursive_directory_iterator(KORVEL_ASSET_TESTDATA)) {
    if (e.is_regular_file()) {
      keys.push_back("/" + e.path().lexically_relative(KORVEL_ASSET_TESTDATA).generic_string());
    }
  }
  return keys;
}

TEST(EmbeddedAssets, EveryFileOfTheGeneratedTableRoundTrips) {
  EmbeddedAssets assets(test_asset_table());
  auto keys = testdata_keys();
  // Stops a missing or nearly empty test folder from letting the loop below pass with little to
  // check.
  ASSERT_GE(keys.size(), 15u);
  EXPECT_EQ(assets.entries().size(), keys.size());
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    auto bytes = assets.get(key);
    ASSERT_TRUE(bytes.has_value());
    // The leading "/" has to go: joining a folder with an absolute path would drop the folder.
    EXPECT_EQ(*bytes, read_testdata(key.substr(1)));
  }
}

TEST(EmbeddedAssets, EnumerationYieldsEveryKeyOnceWithItsStoredStream) {
  EmbeddedAssets assets(test_asset_table());
  std::set<std::string> seen;
  for (const auto& e : assets.entries()) {
    // The second member of insert's result is false for a key already seen, so a repeated key
    // fails here by name.
    EXPECT_TRUE(seen.insert(std::string(e.key)).second) << e.key;
    EXPECT_EQ(decompress_brotli(e.value), assets.get(e.key)) << e.key;
  }
  auto keys = testdata_keys();
  EXPECT_EQ(seen, std::set<std::string>(keys.begin(), keys.end()));
}

TEST(EmbeddedAssets, MissesAreAbsent) {
  EmbeddedAssets assets(test_asset_table());
  // Keys must match byte for byte: no folder lookup, no added slash, no change of case.
  for (std::string_view key : {"", "/", "index.html", "/INDEX.HTML", "/index.html/", "/assets",
                               "/assets/", "/assets/missing.js", "/index.htm", "/Index.html"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(assets.get(key).has_value());
  }
  // The explicit length of 12 makes the NUL part of the key: "/index.html" has 11 bytes, and a
  // plain literal would end there and be found.
  EXPECT_FALSE(assets.get(std::string_view("/index.html\0", 12)).has_value());
}

TEST(EmbeddedAssets, IdenticalFilesShareOneStoredStream) {
  EmbeddedAssets assets(test_asset_table());
  const auto* icon = assets.table().assets.find("/icons/icon-192x192.png");
  const auto* chrome = assets.table().assets.find("/favicon/android-chrome-192x192.png");
  ASSERT_TRUE(icon && chrome);
  // Compares addresses, not contents: both entries must point at the same stored bytes.
  EXPECT_EQ(icon->value.data(), chrome->value.data());
  EXPECT_EQ(icon->value.size(), chrome->value.size());
  EXPECT_EQ(assets.get("/icons/icon-192x192.png"),
            assets.get("/favicon/android-chrome-192x192.png"));
}

TEST(EmbeddedAssets, ScriptHashesCoverEveryScriptInUpperCaseKeyOrder) {
  EmbeddedAssets assets(test_asset_table());
  // Upper case puts "/assets/app..." before "/assets/Vendor..." although "V"
  // sorts before "a" as bytes. dup and chunk have the same bytes.
  const char* order[] = {"/assets/app-Xy_9-AbC.js", "/assets/chunk-Qq11Ww22.js",
                         "/assets/dup-Aa00Bb11.js", "/assets/Vendor-Ab12Cd34.js"};
  auto hashes = assets.table().script_hashes;
  ASSERT_EQ(hashes.size(), std::size(order));
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    SCOPED_TRACE(order[i]);
    EXPECT_EQ(hashes[i].kind, CspHashKind::kScript);
    EXPECT_EQ(hashes[i].source, asset_generator::csp_sha256_source(read_testdata(order[i] + 1)));
    // 53 is a quoted SHA-256 source: two quotes, 7 characters for "sha256-" and 44 of Base64 for
    // the 32-byte digest.
    EXPECT_EQ(hashes[i].source.size(), 53u);
  }
  // Identical texts are stored once.
  EXPECT_EQ(hashes[1].source.data(), hashes[2].source.data());
  // No page has hashes of its own: a page gets the script hashes alone.
  auto page = assets.csp_hashes("/index.html");
  ASSERT_EQ(page.size(), hashes.size());
  EXPECT_EQ(page.front().source, hashes.front().source);
  EXPECT_EQ(assets.table().page_hashes.find("/index.html"), nullptr);
  // The page table shares the hash key of the asset table even though it has no entry for this
  // page.
  EXPECT_EQ(assets.table().page_hashes.hash_key, assets.table().assets.hash_key);
}

TEST(EmbeddedAssets, DamagedStreamsAreAbsent) {
  std::string page = "<!DOCTYPE html><p>hello</p>";
  auto stream = asset_generator::brotli_compress(page, 11);
  ASSERT_TRUE(stream.ok());
  ASSERT_EQ(decompress_brotli(*stream), page);
  std::string corrupt = *stream;
  // XOR with a non-zero value is sure to change the byte, so the stream really differs.
  corrupt[corrupt.size() / 2] ^= 0x5a;
  // The cases leave the decoder by different ways: a cut or empty stream ends asking for more
  // input, while the trailing "x" is left over after a successful decode.
  struct Damage {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cut short", stream->substr(0, stream->size() - 1)},
      {"trailing bytes", *stream + "x"},
      {"empty", ""},
      {"not brotli", "plain text, not a stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decompress_brotli(c.bytes).has_value());
  }
  // A flipped bit either fails to decode or, rarely, decodes to other bytes;
  // it never passes for the page.
  EXPECT_NE(decompress_brotli(corrupt), page);
}

TEST(EmbeddedAssets, LargeFilesDecodeThroughManyWorkingBuffers) {
  std::string big;
  // 200000 bytes need at least 49 working buffers of 4096. The product peaks near 1.58 billion,
  // which fits a 32-bit int; beyond about 271000 steps it would overflow.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>((i * 7919) % 251);
  auto stream = asset_generator::brotli_compress(big, 5);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(decompress_brotli(*stream), big);
  // An empty file still has a valid stream and decodes to a present, empty string, unlike the
  // empty stream refused above.
  EXPECT_EQ(decompress_brotli(*asset_generator::brotli_compress("", 11)), "");
}

}  // namespace
}  // namespace korvel::frontend_assets
