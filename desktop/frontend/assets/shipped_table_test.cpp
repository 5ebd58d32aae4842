// The table the desktop ships, against the folder it was generated from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/frontend/assets/asset_request.h"
#include "desktop/frontend/assets/embedded_asset_table.h"

namespace korvel::frontend_assets {
namespace {

namespace fs = std::filesystem;

// The loop shows that every file on disk is in the table with the same bytes; the count at the end
// covers the other direction, an entry whose file no longer exists.
TEST(ShippedTable, HoldsEveryFileOfTheFrontEndByteForByte) {
  EmbeddedAssets assets(embedded_asset_table());
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(KORVEL_SHIPPED_ASSET_DIST)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // generic_string uses "/" on every platform, which matches the form of the table's keys.
    std::string key = "/" + e.path().lexically_relative(KORVEL_SHIPPED_ASSET_DIST).generic_string();
    SCOPED_TRACE(key);
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(assets.get(key), bytes.str());
  }
  EXPECT_EQ(assets.entries().size(), files);
}

TEST(ShippedTable, ServesTheSinglePageForTheRootAndUnknownPaths) {
  EmbeddedAssets assets(embedded_asset_table());
  // The empty string tests the bare origin without a slash. "/projects/abc" stands for a path with
  // no file of its own, which must get the page with status 200.
  for (const char* path : {"", "/", "/projects/abc"}) {
    SCOPED_TRACE(path);
    AssetResponse r = serve_asset_request(assets, std::string("app://localhost") + path,
                                          "app://localhost", "http://localhost");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.served_key, "/index.html");
    // Reads the last header, so the test also depends on the content type being added last.
    EXPECT_EQ(r.headers.back().second, "text/html");
  }
}

}  // namespace
}  // namespace korvel::frontend_assets
