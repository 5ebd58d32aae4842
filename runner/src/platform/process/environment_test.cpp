/*
 * Checks the environment builder with tables of edits and the exact list or error text expected
 * from each, then checks variable lookup on a hand-written list. Small helpers build the edits
 * directly, without going through Command.
 */
#include "platform/process/environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvel::platform::detail {
namespace environment_test {

using Edits = std::vector<EnvEdit>;
using Env = std::vector<std::string>;

EnvEdit set(std::string n, std::string v) {
  return {EnvEdit::Kind::kSet, std::move(n), std::move(v)};
}
EnvEdit remove(std::string n) { return {EnvEdit::Kind::kRemove, std::move(n), {}}; }
EnvEdit clear() { return {EnvEdit::Kind::kClear, {}, {}}; }
// The folder travels in `value` and the name stays empty, the same shape Command::path_prepend
// produces.
EnvEdit prepend(std::string dir) { return {EnvEdit::Kind::kPrependPath, {}, std::move(dir)}; }

TEST(BuildEnvironment, AppliesEditsInOrder) {
  // The base holds a repeated name, an entry with an empty name and one without "=", so every case
  // also shows that these three are dropped. The closing nullptr is what ends the builder's loop.
  const char* base[] = {"A=1",       "PATH=/usr/bin", "B=x=y", "A=shadowed",
                        "=nameless", "no-equals",     nullptr};
  struct Case {
    const char* name;
    Edits edits;
    Env expected;
  } cases[] = {
      {"inherit", {}, {"A=1", "PATH=/usr/bin", "B=x=y"}},
      {"set replaces in place", {set("A", "2")}, {"A=2", "PATH=/usr/bin", "B=x=y"}},
      {"set appends", {set("C", "")}, {"A=1", "PATH=/usr/bin", "B=x=y", "C="}},
      {"remove", {remove("PATH"), remove("MISSING")}, {"A=1", "B=x=y"}},
      {"clear then set", {set("C", "3"), clear(), set("D", "4")}, {"D=4"}},
      {"prepend", {prepend("/opt/tools")}, {"A=1", "PATH=/opt/tools:/usr/bin", "B=x=y"}},
      {"prepend twice",
       {prepend("/one"), prepend("/two")},
       {"A=1", "PATH=/two:/one:/usr/bin", "B=x=y"}},
      {"prepend without PATH",
       {remove("PATH"), prepend("/opt/tools")},
       {"A=1", "B=x=y", "PATH=/opt/tools"}},
      {"prepend to empty PATH",
       {set("PATH", ""), prepend("/opt/tools")},
       {"A=1", "PATH=/opt/tools", "B=x=y"}},
      {"set after prepend wins",
       {prepend("/opt/tools"), set("PATH", "/only")},
       {"A=1", "PATH=/only", "B=x=y"}},
  };
  for (const auto& c : cases) {
    auto r = build_environment(c.edits, base);
    // The assertion leaves the test on failure, so the result is dereferenced below only when it
    // holds a list; error() is read only when the check fails.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().full();
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

TEST(BuildEnvironment, RejectsNamesAndValuesTheSystemCannotCarry) {
  // Strings with an embedded NUL are built with an explicit length of 3, since a plain literal
  // would stop at the NUL and pass as the valid "A" or "v".
  struct Case {
    EnvEdit edit;
    std::string error;
  } cases[] = {
      {set("", "v"), "invalid environment variable name \"\""},
      {set("A=B", "v"), "invalid environment variable name \"A=B\""},
      {remove("A=B"), "invalid environment variable name \"A=B\""},
      {set(std::string("A\0B", 3), "v"), "invalid environment variable name \"A\\0B\""},
      {set("A", std::string("v\0w", 3)), "value of environment variable \"A\" contains a NUL byte"},
  };
  for (const auto& c : cases) {
    // With a null base the list starts empty, so the error can come only from the single edit.
    auto r = build_environment({c.edit}, nullptr);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().full(), c.error);
  }
}

TEST(FindVariable, MatchesWholeNamesOnly) {
  // "PATHX" stands before "PATH" so that a prefix comparison would return "1" instead of "/bin".
  // "PAT" finds nothing because index 3 of both longer entries is "H", not "=".
  Env env = {"PATHX=1", "PATH=/bin", "P=2"};
  EXPECT_EQ(find_variable(env, "PATH"), "/bin");
  EXPECT_EQ(find_variable(env, "P"), "2");
  EXPECT_EQ(find_variable(env, "PAT"), std::nullopt);
}

}  // namespace environment_test
}  // namespace korvel::platform::detail
