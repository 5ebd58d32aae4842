// The asset provider the shell serves the main window from: the four
// operations it needs of the embedded asset table (asset_table.h).
//
//   EmbeddedAssets assets(embedded_asset_table());       // embedded_asset_table.h
//   std::optional<std::string> page = assets.get("/index.html");
//
// The provider only refers to the table's static data; copies are cheap and
// every operation is safe to call from any thread at once. Nothing is cached:
// each get decompresses anew into a buffer the caller owns.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/frontend/assets/asset_table.h"

namespace korvel::frontend_assets {

// Decodes one whole Brotli stream. Absent when the stream is damaged, cut
// short, or followed by anything.
std::optional<std::string> decompress_brotli(std::string_view stream);

class EmbeddedAssets {
 public:
  explicit EmbeddedAssets(AssetTable table) : table_(table) {}

  // The set-up hook the shell calls once; there is nothing to set up.
  void setup() const {}

  // The file at `key` ("/index.html"), decompressed. Absent when the key is not
  // in the table (exact bytes: case counts) and when its stream fails to decode.
  std::optional<std::string> get(std::string_view key) const;

  // Every entry in table order: the key and the stored, still compressed
  // stream. Each key appears once.
  std::span<const HashEntry<std::string_view>> entries() const { return table_.assets.entries; }

  // The content-security hashes for the HTML page at `key`: the script hashes
  // that apply to every page, then the page's own ones, if any.
  std::vector<CspHashRecord> csp_hashes(std::string_view key) const;

  const AssetTable& table() const { return table_; }

 private:
  AssetTable table_;
};

}  // namespace korvel::frontend_assets
