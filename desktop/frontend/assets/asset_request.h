// How the shell answers a request of the main window for its local app origin
// from the embedded assets: the URL's path becomes a key, misses fall back to
// ".html", "/index.html" below the path and finally the single page
// "/index.html", and the answer is labelled with a content type.
//
//   AssetResponse r = serve_asset_request(assets, uri, "korvel-app://localhost", page_origin);
//   // r.status, r.headers (in order), r.body
//
// Every path the table does not hold, client-side routes included, is
// answered with the single page and status 200; only a table without a
// readable "/index.html" answers 500. The request's method, headers and byte
// ranges play no part: every answer is the whole file. Nothing is cached.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/frontend/assets/embedded_assets.h"

namespace korvel::frontend_assets {

struct AssetResponse {
  int status = 200;
  // "Access-Control-Allow-Origin" first, then "Content-Type".
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The key that answered; empty for the failure answer.
  std::string served_key;
};

// `request_url` is the shell's full request URL; `origin_prefix` its internal
// form of the app origin (scheme, "://localhost"), which is cut off the front;
// `page_origin` the origin of the requesting window's page, sent back as
// "Access-Control-Allow-Origin".
AssetResponse serve_asset_request(const EmbeddedAssets& assets, std::string_view request_url,
                                  std::string_view origin_prefix, std::string_view page_origin);

// The file that answers a raw request path ("/", "/assets/x.js?v=1" cut
// before "?", "/projects/7"), after the fallbacks, with its content type;
// none only when "/index.html" is missing or damaged. What
// serve_asset_request answers, for a shell that builds its own responses.
struct ServedFile {
  std::string key;    // the key that answered
  std::string bytes;  // HTML as UTF-8 text, invalid sequences replaced
  std::string_view content_type;
};
std::optional<ServedFile> lookup_asset(const EmbeddedAssets& assets, std::string_view raw_path);

// The steps of serve_asset_request, for callers that need only one:

// The path of `request_url` below `origin_prefix`: cut at the first "?" or
// "#", the prefix removed; empty when the URL does not start with the prefix.
std::string_view request_path(std::string_view request_url, std::string_view origin_prefix);

// The served path of a raw request path: one trailing "/" removed,
// percent-decoded ("%" without two hex digits stays), read as UTF-8 with
// invalid sequences replaced, then "index.html" when empty, otherwise one
// leading "/" removed. "/projects/abc" gives "projects/abc".
std::string decode_request_path(std::string_view raw_path);

// The table key of a served path: segments split at "/" and "\", empty and
// "." segments dropped, ".." kept (so it can match nothing), joined behind "/".
std::string asset_key(std::string_view path);

}  // namespace korvel::frontend_assets
