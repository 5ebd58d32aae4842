// Chooses the hash key and displacement pairs of a CHD perfect hash
// (compress, hash and displace) for a set of keys, as the embedded asset
// table's lookup expects them (desktop/frontend/assets/asset_table.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "desktop/frontend/assets/asset_table.h"
#include "util/result.h"

namespace korvel::asset_generator {

struct ChdLayout {
  std::uint64_t hash_key = 0;
  // One pair per five keys, rounded up; none for no keys.
  std::vector<frontend_assets::Displacement> displacements;
  // slots[i] is the index (into the keys given) of the key that lives at slot i.
  std::vector<std::uint32_t> slots;
};

// Hash keys are tried in a fixed sequence drawn from `seed`, so the same keys
// and seed give the same layout on every build. Fails on duplicate keys, and
// when no tried hash key separates all keys (practically only when keys
// collide in all 96 bits CHD uses).
Result<ChdLayout> build_chd(std::span<const std::string> keys, std::uint64_t seed);

}  // namespace korvel::asset_generator
