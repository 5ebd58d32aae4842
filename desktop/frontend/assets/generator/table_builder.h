// Builds the embedded asset table from the front end's build output folder:
// every file becomes one entry keyed "/" + its relative path, stored as one
// Brotli stream (files with identical bytes share a stream), placed by a CHD
// perfect hash, with a content-security hash for every script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/frontend/assets/asset_table.h"
#include "util/result.h"

namespace korvel::asset_generator {

struct DistFile {
  std::string key;  // "/assets/app.js"
  std::string bytes;
};

// Every regular file below `dir` (symbolic links to files followed), sorted by
// key. Fails when `dir` is not a readable folder, when a file cannot be read,
// and for a file name the shell could never serve: one with a "\" (requests
// split at it) or that is not valid UTF-8 (requests are decoded as UTF-8).
Result<std::vector<DistFile>> read_dist(const std::filesystem::path& dir);

struct BuildOptions {
  int quality = 11;  // Brotli quality, 0-11
  std::uint64_t seed = 0x6b6f7276656c0001ULL;
};

// A byte range of BuiltTable::data.
struct Range {
  std::size_t offset = 0;
  std::size_t size = 0;
};

struct BuiltTable {
  // Keys, streams and hash texts back to back: each stream directly behind the
  // key of the first entry (in key order) that uses it, then every distinct
  // hash text once.
  std::string data;
  std::uint64_t hash_key = 0;
  std::vector<frontend_assets::Displacement> displacements;
  struct Entry {
    Range key;
    Range stream;
  };
  std::vector<Entry> entries;  // in slot order
  std::vector<Range> script_hashes;
  std::size_t distinct_streams = 0;
  std::size_t distinct_hash_texts = 0;

  std::string_view at(Range r) const { return std::string_view(data).substr(r.offset, r.size); }
};

// Keys must be distinct; fails when Brotli fails or no perfect hash is found.
Result<BuiltTable> build_table(const std::vector<DistFile>& files,
                               const BuildOptions& options = {});

// "'sha256-" + standard padded Base64 of the SHA-256 of `bytes` + "'".
std::string csp_sha256_source(std::string_view bytes);

// One Brotli stream of `bytes` with a 22-bit window.
Result<std::string> brotli_compress(std::string_view bytes, int quality);

// A view of a built table in the form the program embeds, over the built
// table's own memory (which must outlive it and stay where it is).
class TableView {
 public:
  explicit TableView(const BuiltTable& built);
  TableView(const TableView&) = delete;
  TableView& operator=(const TableView&) = delete;
  frontend_assets::AssetTable table() const;

 private:
  const BuiltTable& built_;
  std::vector<frontend_assets::HashEntry<std::string_view>> entries_;
  std::vector<frontend_assets::CspHashRecord> scripts_;
};

// Checks a built table against its files: every key finds its own entry and
// decompresses to the file's bytes exactly.
Result<void> verify_table(const BuiltTable& built, const std::vector<DistFile>& files);

}  // namespace korvel::asset_generator
