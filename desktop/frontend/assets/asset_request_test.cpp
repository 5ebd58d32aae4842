/*
 * Checks the request handling at three levels: whole answers against files on disk, the path steps
 * on their own, and failures against small tables built in memory. The table-driven cases run each
 * URL through serve_asset_request and compare status, key, body and both headers. Log records are
 * captured where the order of the fallbacks or the reporting of an error is part of the behaviour.
 * The in-memory tables let a test shorten a stored stream, which stands for a file that is present
 * but cannot be read.
 */
#include "desktop/frontend/assets/asset_request.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/frontend/assets/generator/table_builder.h"
#include "desktop/frontend/assets/test_asset_table.h"
#include "util/log.h"

namespace korvel::frontend_assets {
namespace {

constexpr std::string_view kOrigin = "korvel-app://localhost";
constexpr std::string_view kPageOrigin = "http://korvel-app.localhost";

// The leading "/" of the key is dropped because joining an absolute path to the test data folder
// would replace the folder. Binary mode keeps line endings as stored. A file that cannot be opened
// reads as an empty string, just like an empty file.
std::string file_bytes(std::string_view key) {
  std::ifstream in(std::filesystem::path(KORVEL_ASSET_TESTDATA) / std::string(key.substr(1)),
                   std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Names are compared with exact case and the first match is returned. The "<absent>" marker keeps
// a missing header apart from one with an empty value.
std::string header(const AssetResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<absent>";
}

struct ServeCase {
  const char* url;  // below kOrigin unless it has a scheme of its own
  const char* served_key;
  const char* type;
};

// The type need not agree with the key, since it follows the requested path and the bytes.
// "/assets/missing.svg" gets the page's bytes with the SVG type, while "/sw.js.map" finds its own
// file but has an extension without an entry, so it ends as text/html. "/..%2Frobots.txt" decodes
// to "../robots.txt", whose key keeps the ".." and matches nothing.
const ServeCase kServeCases[] = {
    // The page itself.
    {"", "/index.html", "text/html"},
    {"/", "/index.html", "text/html"},
    {"/?tab=runs#top", "/index.html", "text/html"},
    {"#/x", "/index.html", "text/html"},
    {"/index.html", "/index.html", "text/html"},
    {"/index.html/", "/index.html", "text/html"},
    {"/index", "/index.html", "text/html"},
    // Client-side routes, folders and other misses end at the single page.
    {"/projects/abc", "/index.html", "text/html"},
    {"/INDEX.HTML", "/index.html", "text/html"},
    {"/assets", "/index.html", "text/html"},
    {"/assets/", "/index.html", "text/html"},
    {"/assets/missing.js", "/index.html", "text/html"},
    {"/assets/missing.svg", "/index.html", "image/svg+xml"},
    {"/assets/../robots.txt", "/index.html", "text/html"},
    {"/..%2Frobots.txt", "/index.html", "text/html"},
    // ".html" and folder-index candidates.
    {"/about", "/about.html", "text/html"},
    {"/docs", "/docs/index.html", "text/html"},
    {"/docs/", "/docs/index.html", "text/html"},
    // Files, with their content types.
    {"/assets/app-Xy_9-AbC.js?v=3", "/assets/app-Xy_9-AbC.js", "text/javascript"},
    {"/assets/style-Ab12Cd34.css", "/assets/style-Ab12Cd34.css", "text/css"},
    {"/assets/logo-Zz99Yy88.svg", "/assets/logo-Zz99Yy88.svg", "image/svg+xml"},
    {"/assets/inter-Ab12Cd34.woff2", "/assets/inter-Ab12Cd34.woff2", "application/font-woff"},
    {"/icons/icon-192x192.png", "/icons/icon-192x192.png", "image/png"},
    {"/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon"},
    {"/manifest.json", "/manifest.json", "application/json"},
    {"/site.webmanifest", "/site.webmanifest", "text/html"},
    {"/sw.js.map", "/sw.js.map", "text/html"},
    {"/robots.txt", "/robots.txt", "text/plain"},
    {"/sitemap.xml", "/sitemap.xml", "text/xml"},
    {"/assets/empty.txt", "/assets/empty.txt", "text/plain"},
    // Separators: encoded or plain "/" and "\", doubled, "." segments.
    {"/assets%2Fapp-Xy_9-AbC.js", "/assets/app-Xy_9-AbC.js", "text/javascript"},
    {"/assets%5capp-Xy_9-AbC.js", "/assets/app-Xy_9-AbC.js", "text/javascript"},
    {"/assets\\app-Xy_9-AbC.js", "/assets/app-Xy_9-AbC.js", "text/javascript"},
    {"//assets//./app-Xy_9-AbC.js", "/assets/app-Xy_9-AbC.js", "text/javascript"},
    {"/assets/with%20space.txt", "/assets/with space.txt", "text/plain"},
    // The URL is cut at "?" before decoding: an encoded "?" stays in the path.
    {"/robots.txt%3Fx=1", "/index.html", "text/html"},
    // A URL outside the app origin has an empty path.
    {"https://elsewhere.example/robots.txt", "/index.html", "text/html"},
};

TEST(AssetRequest, ServesKeysFallbacksAndContentTypes) {
  EmbeddedAssets assets(test_asset_table());
  for (const auto& c : kServeCases) {
    std::string url(c.url);
    // Rows without a scheme are placed below the app origin; the row with its own scheme is passed
    // unchanged to exercise the prefix check.
    if (url.find("://") == std::string::npos) url = std::string(kOrigin) + url;
    SCOPED_TRACE(url);
    AssetResponse r = serve_asset_request(assets, url, kOrigin, kPageOrigin);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.served_key, c.served_key);
    // HTML passes through UTF-8 decoding before it is sent, so this comparison holds for pages
    // only while their test files are valid UTF-8.
    EXPECT_EQ(r.body, file_bytes(c.served_key));
    // This must stop the test on failure, because the lines below index both headers.
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0].first, "Access-Control-Allow-Origin");
    EXPECT_EQ(r.headers[0].second, kPageOrigin);
    EXPECT_EQ(r.headers[1].first, "Content-Type");
    EXPECT_EQ(r.headers[1].second, c.type);
  }
}

// Each row follows one raw path through both steps. "/a//b//" loses one trailing and one leading
// slash to give "a//b/", and the key then drops the empty segments to give "/a/b". Incomplete or
// non-hex escapes such as "%2" and "%zz" stay as written, while "%FF" decodes to a byte that is
// invalid UTF-8 and becomes the three bytes EF BF BD.
TEST(AssetRequest, PathSteps) {
  struct PathCase {
    const char* raw;
    const char* decoded;
    const char* key;
  } cases[] = {
      {"", "index.html", "/index.html"},
      {"/", "index.html", "/index.html"},
      {"/a/b/", "a/b", "/a/b"},
      {"/a//b//", "a//b/", "/a/b"},
      {"/a%2", "a%2", "/a%2"},
      {"/a%zz", "a%zz", "/a%zz"},
      {"/a%", "a%", "/a%"},
      {"/%41%62", "Ab", "/Ab"},
      {"/caf%C3%A9", "caf\xC3\xA9", "/caf\xC3\xA9"},
      {"/bad%FF", "bad\xEF\xBF\xBD", "/bad\xEF\xBF\xBD"},
      {"/a\\b", "a\\b", "/a/b"},
      {"/./a/../b", "./a/../b", "/a/../b"},
      {"//x", "/x", "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    std::string decoded = decode_request_path(c.raw);
    EXPECT_EQ(decoded, c.decoded);
    // The key is built from the decoded result rather than from the raw path, the same chain that
    // lookup_asset uses.
    EXPECT_EQ(asset_key(decoded), c.key);
  }
  // Whichever of "?" and "#" comes first ends the path, so both orders give "/a".
  EXPECT_EQ(request_path("korvel-app://localhost/a?b#c", kOrigin), "/a");
  EXPECT_EQ(request_path("korvel-app://localhost/a#c?b", kOrigin), "/a");
  EXPECT_EQ(request_path("http://localhost/a", kOrigin), "");
}

TEST(AssetRequest, MissesTryTheCandidatesInOrderAndLogEachMiss) {
  EmbeddedAssets assets(test_asset_table());
  util::log::CaptureSink sink;
  AssetResponse r =
      serve_asset_request(assets, std::string(kOrigin) + "/projects/abc", kOrigin, kPageOrigin);
  EXPECT_EQ(r.served_key, "/index.html");
  std::vector<std::string> next;
  for (const auto& record : sink.records()) {
    if (record.level != util::log::Level::kDebug) continue;
    EXPECT_EQ(record.field("path"), "projects/abc");
    next.push_back(record.field("next").value_or(""));
  }
  // Each record names the candidate to be tried next, so the first key, "/projects/abc", is not in
  // the list. Three misses give three records, and the fourth key answers.
  EXPECT_EQ(next, (std::vector<std::string>{"/projects/abc.html", "/projects/abc/index.html",
                                            "/index.html"}));
}

// Tables built here, in memory, from a few files.
struct BuiltAssets {
  // Both parts live on the heap, so their addresses stay the same when the struct is returned or
  // moved.
  std::unique_ptr<asset_generator::BuiltTable> built;
  std::unique_ptr<asset_generator::TableView> view;

  static BuiltAssets from(const std::vector<asset_generator::DistFile>& files) {
    BuiltAssets b;
    auto built = asset_generator::build_table(files);
    EXPECT_TRUE(built.ok());
    b.built = std::make_unique<asset_generator::BuiltTable>(std::move(*built));
    b.view = std::make_unique<asset_generator::TableView>(*b.built);
    return b;
  }
  // Cuts the last byte off the stored stream of `key`, which no decoder accepts.
  void damage(std::string_view key) {
    for (auto& e : built->entries) {
      if (built->at(e.key) == key) e.stream.size -= 1;
    }
    // The view is made again so that it is built from the shortened entry.
    view = std::make_unique<asset_generator::TableView>(*built);
  }
  // A table only views its data, so this object has to outlive the assets made from it.
  EmbeddedAssets assets() const { return EmbeddedAssets(view->table()); }
};

TEST(AssetRequest, ADamagedFileIsAnsweredWithTheNextCandidate) {
  auto b = BuiltAssets::from({{"/index.html", "<!DOCTYPE html><p>page</p>"},
                              {"/about.html", std::string(4000, 'a') + "about"}});
  // "/about" is not in the table, "/about.html" is there but unreadable, and "/about/index.html"
  // is missing, so the fourth candidate answers.
  b.damage("/about.html");
  AssetResponse r =
      serve_asset_request(b.assets(), std::string(kOrigin) + "/about", kOrigin, kPageOrigin);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.served_key, "/index.html");
  EXPECT_EQ(r.body, "<!DOCTYPE html><p>page</p>");
}

TEST(AssetRequest, WithoutAReadablePageTheAnswerIsAFailure) {
  struct FailCase {
    const char* name;
    bool has_page;
  } cases[] = {{"page missing", false}, {"page damaged", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<asset_generator::DistFile> files = {{"/robots.txt", "User-agent: *"}};
    if (c.has_page) files.push_back({"/index.html", std::string(3000, 'x') + "<p>page</p>"});
    // "/robots.txt" is in both tables, so the failure comes from the page alone and not from an
    // empty table.
    auto b = BuiltAssets::from(files);
    if (c.has_page) b.damage("/index.html");
    util::log::CaptureSink sink;
    AssetResponse r = serve_asset_request(b.assets(), std::string(kOrigin) + "/projects/abc?x=1",
                                          kOrigin, kPageOrigin);
    EXPECT_EQ(r.status, 500);
    // The body carries the decoded path, without the leading slash and the query.
    EXPECT_EQ(r.body, "asset not found: projects/abc");
    EXPECT_EQ(header(r, "Content-Type"), "text/plain");
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), kPageOrigin);
    EXPECT_EQ(header(r, "Content-Security-Policy"), "<absent>");
    bool logged = false;
    for (const auto& record : sink.records()) {
      logged = logged || record.level == util::log::Level::kError;
    }
    EXPECT_TRUE(logged);
  }
}

// The same invalid byte, FF, is put in a page and in an image. In the page it is replaced by EF BF
// BD; in the image it must arrive unchanged.
TEST(AssetRequest, PagesGoOutAsUtf8TextOtherFilesAsTheirBytes) {
  const std::string bad_utf8 = "<!DOCTYPE html><p>\xFF</p>";
  const std::string binary = "\x89PNG\r\n\x1A\n\xFF\xFE";
  auto b = BuiltAssets::from({{"/index.html", bad_utf8}, {"/a.png", binary}});
  auto page = serve_asset_request(b.assets(), std::string(kOrigin) + "/", kOrigin, kPageOrigin);
  EXPECT_EQ(page.body, "<!DOCTYPE html><p>\xEF\xBF\xBD</p>");
  auto png = serve_asset_request(b.assets(), std::string(kOrigin) + "/a.png", kOrigin, kPageOrigin);
  EXPECT_EQ(png.body, binary);
  EXPECT_EQ(header(png, "Content-Type"), "image/png");
}

}  // namespace
}  // namespace korvel::frontend_assets
