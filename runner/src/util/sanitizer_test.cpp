#include "util/sanitizer.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

// What is skipped under a sanitizer's runtime is kept out by KORVEL_SANITIZED,
// so each compiler the build may use has to be recognised when it sanitizes.
TEST(SanitizerTest, TheUnitKnowsTheSanitizersTheBuildCompiledIn) {
  constexpr std::string_view asked = KORVEL_BUILD_SANITIZERS;
  const bool tracked = asked.find("address") != std::string_view::npos ||
                       asked.find("thread") != std::string_view::npos;
  EXPECT_EQ(KORVEL_SANITIZED == 1, tracked) << "built with sanitizers \"" << asked << "\"";
}

}  // namespace
