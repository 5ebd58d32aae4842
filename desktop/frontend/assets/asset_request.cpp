/*
 * Turns a request URL into one embedded file by cutting it to a raw path, decoding that path and
 * probing the table with up to four keys. The cut at "?" or "#" comes before percent-decoding, so
 * an encoded separator stays part of the path. The decoded path, not the key that answered, goes
 * on to choose the content type. No state is kept between calls.
 */
#include "desktop/frontend/assets/asset_request.h"

#include <array>
#include <optional>

#include "desktop/frontend/assets/content_type.h"
#include "util/encoding.h"
#include "util/log.h"
#include "util/text.h"

namespace korvel::frontend_assets {
namespace {

namespace log = util::log;
constexpr std::string_view kRequestTarget = "korvel::desktop::assets";

struct Served {
  std::string key;
  std::string bytes;
};

// The first candidate key that answers, in the order the page's router
// expects: the path itself, as a ".html" page, as a folder's index, then the
// single page.
std::optional<Served> find_served(const EmbeddedAssets& assets, const std::string& path) {
  // For "about" the keys are "/about", "/about.html", "/about/index.html" and "/index.html". The
  // suffixes are added before asset_key runs, so doubled separators collapse in each key.
  const std::array<std::string, 4> candidates = {asset_key(path), asset_key(path + ".html"),
                                                 asset_key(path + "/index.html"), "/index.html"};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (auto bytes = assets.get(candidates[i])) return Served{candidates[i], std::move(*bytes)};
    // The last miss is not logged here; lookup_asset reports it as the error.
    if (i + 1 < candidates.size()) {
      log::debug(kRequestTarget, "asset not found, trying the next candidate",
                 {{"path", path}, {"next", candidates[i + 1]}});
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view request_path(std::string_view request_url, std::string_view origin_prefix) {
  std::string_view url = request_url.substr(0, request_url.find_first_of("?#"));
  if (!url.starts_with(origin_prefix)) return {};
  return url.substr(origin_prefix.size());
}

std::string decode_request_path(std::string_view raw_path) {
  // The slash is cut before decoding, so a trailing "%2F" survives this step.
  if (raw_path.ends_with('/')) raw_path.remove_suffix(1);
  std::string path = util::decode_utf8_lossy(util::percent_decode(raw_path));
  if (path.empty()) return "index.html";
  if (path.front() == '/') path.erase(0, 1);
  return path;
}

std::string asset_key(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  // An end at path.size() sets start one past it and stops the loop; an empty path runs once and
  // adds nothing.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == path.npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (!segment.empty() && segment != ".") {
      key.push_back('/');
      key.append(segment);
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

std::optional<ServedFile> lookup_asset(const EmbeddedAssets& assets, std::string_view raw_path) {
  std::string path = decode_request_path(raw_path);
  auto served = find_served(assets, path);
  if (!served) {
    log::error(kRequestTarget, "asset not found", {{"path", path}});
    return std::nullopt;
  }
  // Pages go out as UTF-8 text; a content security policy, were one
  // configured, would be completed from EmbeddedAssets::csp_hashes here.
  if (served->key.ends_with(".html")) served->bytes = util::decode_utf8_lossy(served->bytes);
  // The type is chosen before the bytes are moved away. Because it follows the requested path, a
  // missing ".svg" answered by the single page is still labelled image/svg+xml.
  std::string_view type = content_type_for(path, served->bytes);
  return ServedFile{std::move(served->key), std::move(served->bytes), type};
}

AssetResponse serve_asset_request(const EmbeddedAssets& assets, std::string_view request_url,
                                  std::string_view origin_prefix, std::string_view page_origin) {
  AssetResponse response;
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(page_origin));
  std::string_view raw_path = request_path(request_url, origin_prefix);
  auto served = lookup_asset(assets, raw_path);
  if (!served) {
    response.status = 500;
    response.headers.emplace_back("Content-Type", "text/plain");
    // The path is decoded again because lookup_asset returns nothing on failure.
    response.body = "asset not found: " + decode_request_path(raw_path);
    return response;
  }
  response.headers.emplace_back("Content-Type", std::string(served->content_type));
  response.body = std::move(served->bytes);
  response.served_key = std::move(served->key);
  return response;
}

}  // namespace korvel::frontend_assets
