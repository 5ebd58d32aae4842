/*
 * Checks the assembled context, the drawn icon and the version rules through the public functions.
 * The context is built with no asset lookup and no page scripts, which works because
 * generate_app_context stores them without calling them.
 */
#include "desktop/frontend/context/application_context.h"

#include <gtest/gtest.h>

namespace korvel::desktop {
namespace {

// The host and key are placeholders, so finding them in the updater settings shows that both
// arguments were carried through. The two counts at the end pin the size of the policy and the
// catalogue, so a change to either set has to be matched here.
TEST(ApplicationContext, ConfigurationAndPackage) {
  ApplicationContext ctx = generate_app_context(nullptr, {}, "app.example", "PUBKEY");
  EXPECT_EQ(ctx.config.product_name, "Korvel");
  EXPECT_EQ(ctx.package.name, "Korvel");
  EXPECT_EQ(ctx.package.version, (SemanticVersion{0, 3, 2, "", ""}));
  EXPECT_EQ(ctx.package.program_name, "korvel-desktop");
  EXPECT_EQ(ctx.config.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                        "icons/128x128@2x.png", "icons/icon.icns",
                                                        "icons/icon.ico"}));
  EXPECT_EQ(deep_link_schemes(ctx.config), std::vector<std::string>{"korvel"});
  const nlohmann::json& updater = ctx.config.plugins.at("updater");
  EXPECT_EQ(updater.at("endpoints"),
            nlohmann::json::array(
                {"https://app.example/api/desktop/updates/{{target}}/{{current_version}}/"}));
  EXPECT_EQ(updater.at("pubkey"), "PUBKEY");
  EXPECT_EQ(ctx.authority.policy.allowed.size(), 95u);
  EXPECT_EQ(ctx.authority.catalogue.size(), 14u);
}

// Samples single pixels; 32 * 32 * 4 = 4096 bytes, and the helper returns the address of a pixel's
// first channel, with alpha at index 3.
TEST(ApplicationContext, DefaultWindowIcon) {
  Image icon = default_window_icon();
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  auto px = [&](int x, int y) { return &icon.rgba[(y * 32 + x) * 4]; };
  EXPECT_EQ(px(0, 0)[3], 0);   // rounded, transparent corner
  EXPECT_EQ(px(16, 2)[0], 0);  // black body
  EXPECT_EQ(px(16, 2)[3], 255);
  for (int x : {7, 13, 19, 25}) EXPECT_EQ(px(x, 16)[0], 255) << x;  // the four white dots
  EXPECT_EQ(px(10, 16)[0], 0);                                      // a gap between dots
}

// The refused texts cover a missing part, a leading zero, an empty pre-release and a prefix
// letter.
TEST(SemanticVersion, ParsesAndOrders) {
  EXPECT_FALSE(parse_semver("1.2"));
  EXPECT_FALSE(parse_semver("01.2.3"));
  EXPECT_FALSE(parse_semver("1.2.3-"));
  EXPECT_FALSE(parse_semver("v1.2.3"));
  EXPECT_EQ(parse_semver("1.2.3-rc.1+b5"), (SemanticVersion{1, 2, 3, "rc.1", "b5"}));
  // Each neighbouring pair isolates a rule: "alpha.1" before "alpha.beta" puts numbers ahead of
  // words, and "0.3.3" before "0.10.0" needs numeric comparison.
  const char* ascending[] = {"0.3.1",        "0.3.2-alpha",   "0.3.2-alpha.1", "0.3.2-alpha.beta",
                             "0.3.2-beta.2", "0.3.2-beta.11", "0.3.2",         "0.3.3",
                             "0.10.0",       "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_semver(ascending[i]), b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_LT(compare_semver(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare_semver(*b, *a), 0);
  }
  // Build metadata differs but must not affect the order, although operator== would tell the two
  // apart.
  EXPECT_EQ(compare_semver(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")), 0);
}

}  // namespace
}  // namespace korvel::desktop
