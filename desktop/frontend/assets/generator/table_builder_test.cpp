/*
 * Tests the path from a folder on disk to a finished table. The read_dist tests create real files
 * in temporary folders, while most of the build_table tests share the in-memory set from
 * small_dist, whose duplicates, mixed case and empty file exercise stream sharing, script order
 * and edge cases. Lookups go through EmbeddedAssets, so the builder's layout and the runtime's
 * reading of it are tested against each other.
 */
#include "desktop/frontend/assets/generator/table_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "desktop/frontend/assets/embedded_assets.h"
#include "testing/support/temp_dir.h"

namespace korvel::asset_generator {
namespace {

namespace fs = std::filesystem;
using korvel::testing::TempDir;
using korvel::testing::write_file;

// The expected order is by bytes, so "/Z.txt" comes before every lower-case name. The empty folder
// yields no key, and the link appears as a file of its own beside its target.
TEST(ReadDist, TakesEveryFileWithItsRelativeKey) {
  TempDir dir;
  write_file(dir / "index.html", "<p>");
  write_file(dir / "assets/a/b.js", "b");
  write_file(dir / "Z.txt", "z");
  write_file(dir / "outside.txt", "linked");
  fs::create_directories(dir / "empty-folder");
  fs::create_symlink(dir / "outside.txt", dir / "assets/link.txt");
  auto files = read_dist(dir.path());
  ASSERT_TRUE(files.ok()) << files.error().full();
  std::vector<std::string> keys;
  for (const auto& f : *files) keys.push_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"/Z.txt", "/assets/a/b.js", "/assets/link.txt",
                                            "/index.html", "/outside.txt"}));
  // Index 2 is "/assets/link.txt", which must hold the bytes of the file it points to.
  EXPECT_EQ((*files)[2].bytes, "linked");
}

// Each bad name gets a fresh folder in which it is the only file, so the refusal can come from
// nothing else. The last case asks for a path that was never created.
TEST(ReadDist, RefusesFoldersAndNamesThatCannotBeServed) {
  TempDir missing;
  struct RefusalCase {
    const char* name;
    std::string file;  // created below a fresh folder; empty: none
    std::string message_part;
  } cases[] = {
      {"backslash", "assets/a\\b.js", "a file name with \"\\\" can never be served"},
      {"not UTF-8", "assets/\xFF.js", "a file name that is not UTF-8 can never be served"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / c.file, "x");
    auto files = read_dist(dir.path());
    ASSERT_FALSE(files.ok());
    EXPECT_NE(files.error().full().find(c.message_part), std::string::npos) << files.error().full();
  }
  auto none = read_dist(missing / "nothing-here");
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().message().find("is not a folder"), std::string::npos);
}

// Seven files with five distinct contents: "/same-as-b.js" repeats "/b.js", and the two pictures
// are equal. The list is deliberately not in key order, so build_table has to sort it. Tests below
// depend on these counts and on "/b.js" being at index 1.
std::vector<DistFile> small_dist() {
  return {
      {"/index.html", "<!DOCTYPE html><script src=/b.js></script>"},
      {"/b.js", "export const b = 1;\n"},
      {"/Z.js", "export const z = 1;\n"},
      {"/same-as-b.js", "export const b = 1;\n"},
      {"/icons/one.png", "\x89PNG\r\n\x1A\n same picture"},
      {"/favicon/two.png", "\x89PNG\r\n\x1A\n same picture"},
      {"/empty.txt", ""},
  };
}

TEST(BuildTable, IdenticalFilesAreStoredOnceBehindTheFirstKey) {
  auto files = small_dist();
  auto built = build_table(files);
  ASSERT_TRUE(built.ok()) << built.error().full();
  EXPECT_EQ(built->entries.size(), files.size());
  EXPECT_EQ(built->distinct_streams, files.size() - 2);
  // Counting distinct offsets checks the real layout, not just the counter that build_table
  // reports: 7 entries must point at 5 places.
  std::set<std::size_t> stream_offsets;
  for (const auto& e : built->entries) stream_offsets.insert(e.stream.offset);
  EXPECT_EQ(stream_offsets.size(), files.size() - 2);

  // Entries are in slot order, which depends on the hash, so they have to be searched by key and
  // not by position.
  auto entry_of = [&](std::string_view key) {
    for (const auto& e : built->entries) {
      if (built->at(e.key) == key) return e;
    }
    ADD_FAILURE() << key;
    return BuiltTable::Entry{};
  };
  // "/favicon/two.png" sorts before "/icons/one.png": its key carries the stream.
  auto first = entry_of("/favicon/two.png");
  auto second = entry_of("/icons/one.png");
  EXPECT_EQ(first.stream.offset, first.key.offset + first.key.size);
  EXPECT_EQ(second.stream.offset, first.stream.offset);
  EXPECT_EQ(second.stream.size, first.stream.size);
}

TEST(BuildTable, RoundTripsThroughTheRuntimeLookup) {
  auto files = small_dist();
  auto built = build_table(files);
  ASSERT_TRUE(built.ok());
  EXPECT_TRUE(verify_table(*built, files).ok());
  TableView view(*built);
  frontend_assets::EmbeddedAssets assets(view.table());
  for (const auto& f : files) {
    SCOPED_TRACE(f.key);
    EXPECT_EQ(assets.get(f.key), f.bytes);
  }
  // "/Z.js" exists but "/z.js" does not, so this fails if the lookup ignores case or returns
  // whatever entry sits in the computed slot without comparing keys.
  EXPECT_FALSE(assets.get("/z.js").has_value());
  // The builder fills in no page hashes, and a lookup in that empty map must give null.
  EXPECT_EQ(assets.table().page_hashes.find("/index.html"), nullptr);
}

TEST(BuildTable, ScriptHashesInUpperCaseOrderWithSharedTexts) {
  auto built = build_table(small_dist());
  ASSERT_TRUE(built.ok());
  // Upper-case order: /B.JS, /SAME-AS-B.JS, /Z.JS ("Z" sorts before "b" as bytes).
  ASSERT_EQ(built->script_hashes.size(), 3u);
  EXPECT_EQ(built->at(built->script_hashes[0]), csp_sha256_source("export const b = 1;\n"));
  // Equal offsets show that the two scripts share one stored text; comparing the texts alone would
  // also pass for two copies.
  EXPECT_EQ(built->script_hashes[1].offset, built->script_hashes[0].offset);
  EXPECT_EQ(built->at(built->script_hashes[2]), csp_sha256_source("export const z = 1;\n"));
  EXPECT_EQ(built->distinct_hash_texts, 2u);
}

TEST(BuildTable, StreamsDeclareA22BitWindow) {
  auto built = build_table(small_dist());
  ASSERT_TRUE(built.ok());
  for (const auto& e : built->entries) {
    SCOPED_TRACE(built->at(e.key));
    std::string_view stream = built->at(e.stream);
    ASSERT_FALSE(stream.empty());
    // The header's first bits: 1, then 5 in three bits, for 17 + 5 = 22. An
    // empty file's stream is the single empty-stream byte, whose window is moot.
    if (built->at(e.key) == "/empty.txt") {
      EXPECT_EQ(stream, "\x06");
    } else {
      // The low four bits hold the window: 1 in the lowest bit plus 5 shifted up by one is 1 + 10
      // = 11, or 0x0B.
      EXPECT_EQ(static_cast<unsigned char>(stream[0]) & 0x0F, 0x0B);
    }
  }
}

TEST(BuildTable, CspSourcesAreBase64Sha256) {
  // SHA-256 digests of "abc" and "" (FIPS 180-2), Base64-encoded.
  EXPECT_EQ(csp_sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  EXPECT_EQ(csp_sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

TEST(BuildTable, VerifyCatchesATableThatDoesNotMatchItsFiles) {
  auto files = small_dist();
  auto built = build_table(files);
  ASSERT_TRUE(built.ok());
  auto changed = files;
  // Index 1 is "/b.js". The count and the keys still match, so only the comparison of the
  // decompressed bytes can notice the change.
  changed[1].bytes += "changed";
  EXPECT_FALSE(verify_table(*built, changed).ok());
  auto more = files;
  // Eight files against seven entries already fail the count check.
  more.push_back({"/extra.js", "x"});
  EXPECT_FALSE(verify_table(*built, more).ok());
}

// The contents differ on purpose: a key may occur only once whatever its files hold.
TEST(BuildTable, DuplicateKeysAreRefused) {
  auto built = build_table({{"/a.js", "1"}, {"/a.js", "2"}});
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message(), "duplicate key /a.js");
}

// A shift-and-xor generator with a fixed nonzero start gives the same 50000 noisy bytes on every
// run. Such data barely shrinks, so the stream can come close to the size bound that
// brotli_compress allocates. It also runs a quality other than the default.
TEST(BuildTable, IncompressibleFilesStillRoundTrip) {
  std::string noise;
  std::uint64_t x = 88172645463325252ULL;
  for (int i = 0; i < 50000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    noise.push_back(static_cast<char>(x));
  }
  std::vector<DistFile> files = {{"/index.html", "<p>"}, {"/noise.bin", noise}};
  auto built = build_table(files, {.quality = 5});
  ASSERT_TRUE(built.ok());
  EXPECT_TRUE(verify_table(*built, files).ok());
}

}  // namespace
}  // namespace korvel::asset_generator
