// The embedded front-end asset table: the web front end's files, compressed,
// keyed by URL path, in static data generated when the program is built (see
// generator/), together with the content-security hashes of its scripts.
//
// Every member is a view of static data: a table is a plain value that owns
// nothing and needs no clean-up. Lookups are constant time: one SipHash-1-3
// over the key, one displacement read and one key comparison (CHD perfect
// hashing, below).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace korvel::frontend_assets {

// One displacement pair of a CHD bucket.
struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

template <typename Value>
struct HashEntry {
  std::string_view key;  // URL path, e.g. "/assets/app.js"; compared as exact bytes
  Value value;
};

// What a key's SipHash-1-3-128 (k0 = 0, k1 = the map's hash key) gives CHD:
// g picks the bucket, f1 and f2 are displaced by the bucket's pair.
struct KeyHashes {
  std::uint32_t g = 0;
  std::uint32_t f1 = 0;
  std::uint32_t f2 = 0;
};
KeyHashes hash_key(std::string_view key, std::uint64_t hash_key);

// The slot of a key: (d2 + f1 * d1 + f2) modulo 2^32, then modulo `entries`.
inline std::uint32_t displaced_index(const KeyHashes& h, Displacement d, std::uint32_t entries) {
  return (d.d2 + h.f1 * d.d1 + h.f2) % entries;
}

// A perfect-hash map: every key of the map has a slot of its own, so a lookup
// looks at exactly one entry. A map without displacement pairs is empty.
template <typename Value>
struct PerfectHashMap {
  std::span<const Displacement> displacements;
  std::span<const HashEntry<Value>> entries;
  std::uint64_t hash_key = 0;

  const HashEntry<Value>* find(std::string_view key) const {
    if (displacements.empty() || entries.empty()) return nullptr;
    KeyHashes h = frontend_assets::hash_key(key, hash_key);
    Displacement d = displacements[h.g % displacements.size()];
    const HashEntry<Value>& candidate =
        entries[displaced_index(h, d, static_cast<std::uint32_t>(entries.size()))];
    return candidate.key == key ? &candidate : nullptr;
  }
};

enum class CspHashKind : std::uint64_t { kScript = 0, kStyle = 1 };

// A content-security-policy hash source: "'sha256-" + Base64 (standard, padded)
// of the SHA-256 of a file's bytes + "'", 53 characters.
struct CspHashRecord {
  CspHashKind kind = CspHashKind::kScript;
  std::string_view source;
};

// Asset map values are one Brotli stream per file; files with identical bytes
// share one stream.
using AssetMap = PerfectHashMap<std::string_view>;
using PageHashMap = PerfectHashMap<std::span<const CspHashRecord>>;

struct AssetTable {
  AssetMap assets;
  // One script record per ".js" file, in the order of the keys compared in
  // upper case; they apply to every HTML page.
  std::span<const CspHashRecord> script_hashes;
  // Per-page hashes keyed by the HTML file's path (empty for our front end).
  PageHashMap page_hashes;
};

}  // namespace korvel::frontend_assets
