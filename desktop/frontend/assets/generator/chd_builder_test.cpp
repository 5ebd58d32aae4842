/*
 * Builds layouts with build_chd and reads them back through the lookup map the application uses,
 * so builder and lookup are tested as a pair. lay_out turns a layout into entries whose value is
 * the key's original index, which lets a test tell the right entry from merely some entry.
 */
#include "desktop/frontend/assets/generator/chd_builder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

namespace korvel::asset_generator {
namespace {

using frontend_assets::HashEntry;
using frontend_assets::PerfectHashMap;

// Keys shaped like a front end's: hashed asset names in a few folders.
std::vector<std::string> asset_like_keys(std::size_t n) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < n; ++i) {
    // Index 0 gives "/assets/layout-00000000.css", so the "page-00000000.js" looked up later is
    // close to a real key but absent.
    keys.push_back(fmt::format("/assets/{}-{:08x}.{}", i % 3 ? "page" : "layout", i * 2654435761u,
                               i % 5 ? "js" : "css"));
  }
  return keys;
}

// The layout as the runtime map reads it.
struct LaidOut {
  std::vector<HashEntry<int>> entries;
  PerfectHashMap<int> map;
};

LaidOut lay_out(const std::vector<std::string>& keys, const ChdLayout& layout) {
  LaidOut out;
  // Entries follow slot order: slots 2, 0, 1 give keys[2], keys[0], keys[1] with the values 2, 0,
  // 1.
  for (std::uint32_t k : layout.slots) out.entries.push_back({keys[k], static_cast<int>(k)});
  // Built after the last push_back, so the entries no longer move in memory.
  out.map = PerfectHashMap<int>{layout.displacements, out.entries, layout.hash_key};
  return out;
}

TEST(Chd, EveryKeyFindsItsOwnSlotAndOthersFindNothing) {
  // The small sizes sit around the step of five keys per pair: 5 keys need one pair, 6 need two
  // and 11 need three.
  for (std::size_t n : {1u, 2u, 5u, 6u, 11u, 100u, 717u, 2000u}) {
    SCOPED_TRACE(n);
    auto keys = asset_like_keys(n);
    auto layout = build_chd(keys, 42);
    ASSERT_TRUE(layout.ok()) << layout.error().full();
    EXPECT_EQ(layout->displacements.size(), (n + 4) / 5);
    ASSERT_EQ(layout->slots.size(), n);
    // As many distinct indices as slots means that no key was placed twice.
    EXPECT_EQ(std::set<std::uint32_t>(layout->slots.begin(), layout->slots.end()).size(), n);
    auto laid = lay_out(keys, *layout);
    for (std::size_t i = 0; i < n; ++i) {
      const auto* e = laid.map.find(keys[i]);
      ASSERT_NE(e, nullptr) << keys[i];
      EXPECT_EQ(e->value, static_cast<int>(i));
    }
    // An absent key can still hash to an occupied slot, so only comparing the key itself can turn
    // it away.
    for (const auto& other : {std::string("/assets/page-00000000.js"), std::string("/"),
                              std::string(""), keys[0] + "x", keys[0].substr(1)}) {
      EXPECT_EQ(laid.map.find(other), nullptr) << other;
    }
  }
}

TEST(Chd, NoKeysMakeAnEmptyMap) {
  auto layout = build_chd({}, 42);
  ASSERT_TRUE(layout.ok());
  EXPECT_TRUE(layout->displacements.empty());
  EXPECT_TRUE(layout->slots.empty());
  auto laid = lay_out({}, *layout);
  EXPECT_EQ(laid.map.find("/index.html"), nullptr);
  EXPECT_EQ(laid.map.find(""), nullptr);
}

TEST(Chd, TheSameKeysAndSeedGiveTheSameLayout) {
  auto keys = asset_like_keys(300);
  auto a = build_chd(keys, 7);
  auto b = build_chd(keys, 7);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->hash_key, b->hash_key);
  EXPECT_EQ(a->slots, b->slots);
  // Checked before the loop, which uses the same index for both vectors.
  ASSERT_EQ(a->displacements.size(), b->displacements.size());
  for (std::size_t i = 0; i < a->displacements.size(); ++i) {
    EXPECT_EQ(a->displacements[i].d1, b->displacements[i].d1);
    EXPECT_EQ(a->displacements[i].d2, b->displacements[i].d2);
  }
}

TEST(Chd, DuplicateKeysAreRefused) {
  std::vector<std::string> keys = {"/a.js", "/b.js", "/a.js"};
  auto layout = build_chd(keys, 1);
  ASSERT_FALSE(layout.ok());
  EXPECT_EQ(layout.error().message(), "duplicate key /a.js");
}

}  // namespace
}  // namespace korvel::asset_generator
