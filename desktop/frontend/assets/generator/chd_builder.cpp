/*
 * Searches for a hash key and displacement pairs that give every key a slot of its own in a table
 * exactly as large as the key set. build_chd rejects bad input and draws hash keys one after
 * another; try_hash_key attempts a full placement with each. A failed attempt is dropped whole,
 * and the next key starts from an empty layout.
 */
#include "desktop/frontend/assets/generator/chd_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <unordered_set>

namespace korvel::asset_generator {
namespace {

using frontend_assets::Displacement;
using frontend_assets::KeyHashes;

constexpr int kHashKeyAttempts = 64;

// Advances the caller's state on each call, so the seed alone fixes the sequence of hash keys.
std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// One placement attempt with a fixed hash key. Buckets are placed largest
// first, each with the first (d1, d2) that puts all its keys on free slots.
std::optional<ChdLayout> try_hash_key(std::span<const std::string> keys, std::uint64_t hash_key) {
  const auto n = static_cast<std::uint32_t>(keys.size());
  // Rounds up: 11 keys give 3 buckets. With no keys this would be 0 and the modulo below would
  // divide by zero, so build_chd returns earlier for an empty set.
  const std::uint32_t buckets_count = (n + 4) / 5;
  std::vector<KeyHashes> hashes(n);
  std::vector<std::vector<std::uint32_t>> buckets(buckets_count);
  for (std::uint32_t i = 0; i < n; ++i) {
    hashes[i] = frontend_assets::hash_key(keys[i], hash_key);
    buckets[hashes[i].g % buckets_count].push_back(i);
  }
  std::vector<std::uint32_t> order(buckets_count);
  std::iota(order.begin(), order.end(), 0);
  // Large buckets need several free slots at once, so they go first while the table is emptiest.
  // The stable sort keeps equal sizes in bucket order, which keeps the layout reproducible.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return buckets[a].size() > buckets[b].size();
  });

  ChdLayout layout;
  layout.hash_key = hash_key;
  layout.displacements.assign(buckets_count, Displacement{});
  constexpr std::uint32_t kFree = UINT32_MAX;
  layout.slots.assign(n, kFree);
  // Slots claimed by the pair being tried, marked with that try's number so
  // the marks need no clearing between tries.
  std::vector<std::uint64_t> claimed(n, 0);
  // Raised before its first use, so the initial 0 in claimed never counts as a mark.
  std::uint64_t attempt = 0;
  std::vector<std::uint32_t> placed;
  for (std::uint32_t b : order) {
    const auto& bucket = buckets[b];
    if (bucket.empty()) break;  // sorted by size: the rest are empty too
    bool done = false;
    for (std::uint32_t d1 = 0; d1 < n && !done; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !done; ++d2) {
        ++attempt;
        placed.clear();
        Displacement d{d1, d2};
        bool fits = true;
        for (std::uint32_t key : bucket) {
          std::uint32_t slot = frontend_assets::displaced_index(hashes[key], d, n);
          // The slot is either held by an earlier bucket or was just taken by another key of this
          // one.
          if (layout.slots[slot] != kFree || claimed[slot] == attempt) {
            fits = false;
            break;
          }
          claimed[slot] = attempt;
          placed.push_back(slot);
        }
        if (!fits) continue;
        // Slots are written only once the whole bucket fits, so a failed try has nothing to undo.
        for (std::size_t i = 0; i < bucket.size(); ++i) layout.slots[placed[i]] = bucket[i];
        layout.displacements[b] = d;
        done = true;
      }
    }
    if (!done) return std::nullopt;
  }
  return layout;
}

}  // namespace

Result<ChdLayout> build_chd(std::span<const std::string> keys, std::uint64_t seed) {
  // Keeps every index below UINT32_MAX, which marks a free slot.
  if (keys.size() >= UINT32_MAX) return Err(Error("too many keys for one table"));
  std::unordered_set<std::string_view> seen;
  for (const auto& key : keys) {
    // Equal keys hash alike under every hash key, so no attempt could separate them.
    if (!seen.insert(key).second) return Err(Error(fmt::format("duplicate key {}", key)));
  }
  std::uint64_t state = seed;
  for (int i = 0; i < kHashKeyAttempts; ++i) {
    std::uint64_t hash_key = splitmix64(state);
    if (keys.empty()) return ChdLayout{hash_key, {}, {}};
    if (auto layout = try_hash_key(keys, hash_key)) return std::move(*layout);
  }
  return Err(Error(fmt::format("no perfect hash found for {} keys after {} hash keys", keys.size(),
                               kHashKeyAttempts)));
}

}  // namespace korvel::asset_generator
