// The application context: everything the desktop shell is started with, fixed
// when the program is built. The configuration (product data, front-end folder,
// icons, the deep-link scheme, the update address and its key), the package
// information, the default window icon, the access authority (the permission
// catalogue and the access policy selected from it) and the embedded front end.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/commands/access_policy.h"
#include "desktop/src/commands/permission_catalogue.h"

namespace korvel::desktop {

// One file of the embedded front end as the shell serves it.
struct ServedAsset {
  std::string bytes;
  std::string content_type;
};

// The embedded front end: a request path in ("/", "/assets/x.js",
// "/projects/7"), the file to answer with out, after the fallbacks that end
// at "/index.html"; none only when even that is missing.
using AssetLookup = std::function<std::optional<ServedAsset>(std::string_view path)>;

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release, build;
  bool operator==(const SemanticVersion&) const = default;
};
// "1.2.3", "1.2.3-rc.1+b5"; none for anything else.
std::optional<SemanticVersion> parse_semver(std::string_view text);
// Semantic Versioning 2.0.0 precedence (build metadata ignored): <0, 0, >0.
int compare_semver(const SemanticVersion& a, const SemanticVersion& b);

struct AppConfiguration {
  std::string product_name = "Korvel";
  std::string version = "0.3.2";
  std::string identifier;
  std::string frontend_dist = "dist";
  std::vector<std::string> icons;
  // Plugin name -> its settings (JSON objects, members in byte order).
  std::map<std::string, nlohmann::json> plugins;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string program_name;
};

// An RGBA image, rows top first.
struct Image {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;
};

struct AccessAuthority {
  PermissionCatalogue catalogue;
  AccessPolicy policy;
};

struct ApplicationContext {
  AppConfiguration config;
  PackageInfo package;
  std::optional<std::string> app_icon;
  std::optional<Image> default_window_icon;
  std::optional<Image> tray_icon;
  AccessAuthority authority;
  AssetLookup assets;
  std::vector<std::string_view> page_scripts;
};

// The configuration of this program (identity, icons, plugin settings).
// `update_host` is the host the update address points at; `update_pubkey` the
// base64 of the two-line minisign public-key file updates are verified with.
AppConfiguration make_app_configuration(std::string_view update_host,
                                        std::string_view update_pubkey);

// The whole context, with the front end and the page scripts passed in.
ApplicationContext generate_app_context(AssetLookup assets,
                                        std::vector<std::string_view> page_scripts,
                                        std::string_view update_host,
                                        std::string_view update_pubkey);

// The deep-link schemes of the configuration ("deep-link" / "desktop" / "schemes").
std::vector<std::string> deep_link_schemes(const AppConfiguration& config);

// The 32 x 32 default window icon: a black square with rounded, transparent
// corners and a row of four white dots.
Image default_window_icon();

}  // namespace korvel::desktop
