/*
 * Serves a tiny web page, its stylesheet and its script from a table compiled into the program. A
 * request path is first decoded to a relative form and then turned into table keys, which are
 * tried in turn until one hits. The content type is worked out from the requested path and the
 * bytes found, not from the key that matched. The table is the only shared state and does not
 * change once built.
 */
#include "desktop/src/shell/builtin_assets.h"

#include <map>

#include "util/text.h"

namespace korvel::desktop {
namespace {

const std::map<std::string, std::string, std::less<>>& builtin_files() {
  // Built on the first call and kept until the program exits. Keys must have the form key_of
  // produces, or no request can match them.
  static const std::map<std::string, std::string, std::less<>> files = {
      {"/index.html",
       "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Korvel</title>"
       "<link rel=\"stylesheet\" href=\"/assets/app.css\"></head>"
       "<body><main id=\"app\">Korvel desktop</main><script "
       "src=\"/assets/app.js\"></script></body></html>\n"},
      {"/assets/app.css",
       "html,body{margin:0;height:100%;background:#1f6feb;color:#ffffff;font:24px sans-serif}\n"},
      {"/assets/app.js",
       "document.getElementById('app').dataset.native = typeof window.__KORVEL_NATIVE_HTTP__;\n"},
  };
  return files;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must be present and valid, otherwise the "%" is copied as it stands: "%41" gives
    // "A", while "%4" and "%zz" stay unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return util::decode_utf8_lossy(out);
}

std::string decoded_path(std::string_view path) {
  if (path.ends_with("/")) path.remove_suffix(1);
  std::string p = percent_decode(path);
  if (p.empty()) return "index.html";
  if (p.starts_with("/")) p.erase(0, 1);
  return p;
}

std::string key_of(std::string_view p) {
  std::string key;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= p.size(); ++i) {
    // The loop runs one step past the last character so that the final segment is added too:
    // "a//./b\c" becomes "/a/b/c".
    if (i == p.size() || p[i] == '/' || p[i] == '\\') {
      std::string_view seg = p.substr(start, i - start);
      if (!seg.empty() && seg != ".") key.append("/").append(seg);
      start = i + 1;
    }
  }
  return key.empty() ? "/" : key;
}

}  // namespace

std::string asset_key(std::string_view path) { return key_of(decoded_path(path)); }

std::string content_type_for(std::string_view path, std::string_view bytes) {
  std::string_view b = bytes;
  while (!b.empty() &&
         (b[0] == ' ' || b[0] == '\t' || b[0] == '\n' || b[0] == '\r' || b[0] == '\f'))
    b.remove_prefix(1);
  // The sniff goes before the extension because a missing path falls back to the index page:
  // "/assets/missing.js" gets that page's bytes and must be labelled text/html, not
  // text/javascript.
  if (!path.ends_with(".svg") &&
      util::ascii_lower(std::string(b.substr(0, 15))).starts_with("<!doctype html"))
    return "text/html";
  std::size_t dot = path.rfind('.');
  // The lookup is case-sensitive, and an extension not in the table counts as text/html.
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  static const std::map<std::string_view, std::string_view> types = {
      {"bin", "application/octet-stream"},
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"}};
  auto it = types.find(ext);
  return std::string(it == types.end() ? "text/html" : it->second);
}

AssetLookup builtin_assets() {
  return [](std::string_view path) -> std::optional<ServedAsset> {
    std::string p = decoded_path(path);
    const auto& files = builtin_files();
    // "/docs/" tries "/docs", "/docs.html", "/docs/index.html" and "/index.html"; the last is in
    // the table, so it catches whatever the others miss.
    for (std::string candidate :
         {key_of(p), key_of(p + ".html"), key_of(p + "/index.html"), std::string("/index.html")}) {
      auto it = files.find(candidate);
      if (it != files.end())
        return ServedAsset{.bytes = it->second, .content_type = content_type_for(p, it->second)};
    }
    return std::nullopt;
  };
}

}  // namespace korvel::desktop
