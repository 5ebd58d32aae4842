#include "desktop/src/managed_runner/engine_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/support/temp_dir.h"

namespace korvel::managed_runner {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(EngineConfigTest, TextMatchesTheGoldenFile) {
  const ManagedPaths paths = resolve_managed_paths({"/app/data", "/opt/k\"o\\rvel"});
  AgentProfile profile{true, "https://gw.example/v1\n", "gpt-5 \"mi\\ni\"\t\n", ""};
  const auto golden = std::filesystem::path(__FILE__).parent_path() / "testdata/engine_config.toml";
  EXPECT_EQ(engine_config_text(paths, profile), slurp(golden));
}

TEST(EngineConfigTest, Sanitising) {
  const std::string c1 = "\xc2\x85";  // NEL, a C1 control
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"a\"b\\c\td\ne\x7f" + c1 + "f", "abcdef"},
      {std::string(600, 'x'), std::string(512, 'x')},
      // Dropped characters do not count towards the limit.
      {std::string(100, '\x01') + std::string(500, 'y'), std::string(500, 'y')},
      // Non-ASCII characters pass and count as one each.
      {"é" + std::string(600, 'z'), "é" + std::string(511, 'z')},
      {std::string(600, '\x01'), ""},
      {" keep blanks ", " keep blanks "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_config_string(c.in), c.out) << c.in.substr(0, 20);
  }
}

TEST(EngineConfigTest, WritesReplaceAndAnUnavailableProfileWritesNothing) {
  testing::TempDir tmp;
  const AppFolders folders{tmp / "app", tmp / "res"};
  const auto file = resolve_managed_paths(folders).codex_home / "config.toml";

  const Status refused = write_engine_config(folders, {false, "https://x", "m", ""});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full(),
            "profile unavailable (); refusing to write an engine config that cannot run");
  EXPECT_FALSE(std::filesystem::exists(file));

  ASSERT_TRUE(write_engine_config(folders, {true, "https://one", "first", ""}).ok());
  ASSERT_TRUE(write_engine_config(folders, {true, "https://two", "second", ""}).ok());
  const std::string text = slurp(file);
  EXPECT_NE(text.find("model = \"second\"\n"), std::string::npos);
  EXPECT_EQ(text.find("first"), std::string::npos);

  const Status no_quota = write_engine_config(folders, {false, "https://x", "m", "quota"});
  ASSERT_FALSE(no_quota.ok());
  EXPECT_EQ(no_quota.error().full(),
            "profile unavailable (quota); refusing to write an engine config that cannot run");
  EXPECT_EQ(slurp(file), text);
}

TEST(EngineConfigTest, ModelTokenIsTrimmedAndPrivate) {
  testing::TempDir tmp;
  const AppFolders folders{tmp / "app", tmp / "res"};
  const auto file = resolve_managed_paths(folders).model_token_file;
  const std::pair<const char*, const char*> cases[] = {
      {"  tok-1\r\n", "tok-1"}, {" \t\n", ""}, {"tok 2", "tok 2"}};
  for (const auto& [in, out] : cases) {
    ASSERT_TRUE(write_model_token(folders, in).ok());
    EXPECT_EQ(slurp(file), out);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

}  // namespace
}  // namespace korvel::managed_runner
