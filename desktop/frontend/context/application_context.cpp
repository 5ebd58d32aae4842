/*
 * Builds the data the desktop shell starts with, and parses and orders version numbers.
 * generate_app_context fills the configuration first, because the package information is derived
 * from it, then adds the icon, the access authority and the assets and scripts handed in. Version
 * text is cut into dotted parts that are views into the caller's string, so that string has to
 * outlive them. Parsing reports bad input as an empty optional, while comparison expects versions
 * that have already been validated.
 */
#include "desktop/frontend/context/application_context.h"

#include <array>
#include <charconv>

namespace korvel::desktop {
namespace {

// Accepts "0" but refuses "" and "01". The whole text has to be consumed, so "1x" fails on the end
// pointer, and a value too big for 64 bits fails on the error code.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool all_numeric(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Returns at least one part and keeps empty ones: "" gives one empty part and "a..b" gives "a",
// "", "b". The callers rely on this to notice missing identifiers.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// With the flag set, "rc.01" is refused but "rc.01a" passes, since the zero rule applies to
// all-digit parts. Build metadata is checked without the flag, so "+001" is fine.
bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
  for (std::string_view part : split_dots(s)) {
    if (part.empty() ||
        part.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-") !=
            std::string_view::npos)
      return false;
    if (numeric_no_leading_zero && all_numeric(part) && part.size() > 1 && part[0] == '0')
      return false;
  }
  return true;
}

// The function-local static is filled once, on first use, and lives until the program ends, so
// spans into it stay valid after the call.
const std::array<std::uint8_t, 32 * 32 * 4>& icon_pixels() {
  static const std::array<std::uint8_t, 32 * 32 * 4> pixels = [] {
    std::array<std::uint8_t, 32 * 32 * 4> p{};
    auto inside_rounded = [](int x, int y) {
      // Clamps the point to the inner square 6..25 and measures the distance to it. (0,0) clamps
      // to (6,6), and 36 + 36 = 72 exceeds 36, so it lies outside; (16,2) clamps to (16,6), and 16
      // is within.
      constexpr int r = 6;
      int cx = x < r ? r : (x > 31 - r ? 31 - r : x);
      int cy = y < r ? r : (y > 31 - r ? 31 - r : y);
      int dx = x - cx, dy = y - cy;
      return dx * dx + dy * dy <= r * r;
    };
    auto in_dot = [](int x, int y) {
      // Centres are 6 apart and the radius is 2, so the dot at 7 covers x 5..9 on row 16, the next
      // starts at 11, and x = 10 stays black.
      for (int cx : {7, 13, 19, 25}) {
        int dx = x - cx, dy = y - 16;
        if (dx * dx + dy * dy <= 4) return true;
      }
      return false;
    };
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        // Four bytes per pixel, row by row from the top. A skipped pixel keeps its initial zeros,
        // and its zero alpha makes it transparent.
        std::uint8_t* px = &p[(y * 32 + x) * 4];
        if (!inside_rounded(x, y)) continue;  // transparent corner
        std::uint8_t v = in_dot(x, y) ? 255 : 0;
        px[0] = px[1] = px[2] = v;
        px[3] = 255;
      }
    return p;
  }();
  return pixels;
}

}  // namespace

std::optional<SemanticVersion> parse_semver(std::string_view text) {
  SemanticVersion v;
  // The build part has to come off first because it may contain hyphens: in "1.2.3+a-b" the dash
  // would otherwise start a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // Splits at the first dash, so later ones belong to the pre-release: "1.0.0-a-b" gives "a-b".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto parts = split_dots(text);
  if (parts.size() != 3 || !parse_number(parts[0], v.major) || !parse_number(parts[1], v.minor) ||
      !parse_number(parts[2], v.patch))
    return std::nullopt;
  return v;
}

int compare_semver(const SemanticVersion& a, const SemanticVersion& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A pre-release sorts before its release.
  if (a.pre_release.empty() || b.pre_release.empty())
    return cmp(a.pre_release.empty(), b.pre_release.empty());
  // Both pre-releases are non-empty from here on. Identifiers are compared pairwise until one pair
  // differs.
  auto pa = split_dots(a.pre_release), pb = split_dots(b.pre_release);
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    bool na = all_numeric(pa[i]), nb = all_numeric(pb[i]);
    if (na && nb) {
      // Digits are compared as numbers, so "beta.2" sorts before "beta.11", which a text
      // comparison would reverse.
      std::uint64_t x = 0, y = 0;
      std::from_chars(pa[i].data(), pa[i].data() + pa[i].size(), x);
      std::from_chars(pb[i].data(), pb[i].data() + pb[i].size(), y);
      if (int c = cmp(x, y)) return c;
    } else if (na != nb) {
      return na ? -1 : 1;  // numeric identifiers sort first
    } else if (int c = pa[i].compare(pb[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  // When the shared identifiers are equal, the longer list is the later version: "alpha" comes
  // before "alpha.1".
  return cmp(pa.size(), pb.size());
}

AppConfiguration make_app_configuration(std::string_view update_host,
                                        std::string_view update_pubkey) {
  AppConfiguration c;
  c.identifier = "dev.korvel.Desktop";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
             "icons/icon.ico"};
  // The innermost one-element brace list becomes a JSON array, the form deep_link_schemes looks
  // for.
  nlohmann::json deep_link = {{"desktop", {{"schemes", {"korvel"}}}}};
  c.plugins.emplace("deep-link", std::move(deep_link));
  // The doubled braces are ordinary text in a plain string, not format escapes, so they reach the
  // endpoint unchanged.
  nlohmann::json updater = {{"endpoints",
                             {"https://" + std::string(update_host) +
                              "/api/desktop/updates/{{target}}/{{current_version}}/"}},
                            {"pubkey", std::string(update_pubkey)}};
  c.plugins.emplace("updater", std::move(updater));
  return c;
}

// Gives an empty list when a level is missing and skips entries that are not strings. The contains
// checks must come before the lookups, because operator[] on a const JSON object must not be given
// an absent key.
std::vector<std::string> deep_link_schemes(const AppConfiguration& config) {
  std::vector<std::string> out;
  auto it = config.plugins.find("deep-link");
  if (it == config.plugins.end()) return out;
  const nlohmann::json& v = it->second;
  if (!v.contains("desktop") || !v["desktop"].contains("schemes") ||
      !v["desktop"]["schemes"].is_array())
    return out;
  for (const auto& s : v["desktop"]["schemes"])
    if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

Image default_window_icon() { return Image{.rgba = icon_pixels(), .width = 32, .height = 32}; }

ApplicationContext generate_app_context(AssetLookup assets,
                                        std::vector<std::string_view> page_scripts,
                                        std::string_view update_host,
                                        std::string_view update_pubkey) {
  ApplicationContext ctx;
  ctx.config = make_app_configuration(update_host, update_pubkey);
  // A version text that does not parse becomes 0.0.0 here instead of stopping the start-up.
  ctx.package =
      PackageInfo{.name = ctx.config.product_name,
                  .version = parse_semver(ctx.config.version).value_or(SemanticVersion{}),
                  .authors = "",
                  .description = ctx.config.product_name + " desktop app (WebKitGTK shell v2)",
                  .program_name = "korvel-desktop"};
  ctx.default_window_icon = default_window_icon();
  ctx.authority =
      AccessAuthority{.catalogue = permission_catalogue(), .policy = build_access_policy()};
  ctx.assets = std::move(assets);
  ctx.page_scripts = std::move(page_scripts);
  return ctx;
}

}  // namespace korvel::desktop
