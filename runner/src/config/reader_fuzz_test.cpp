// Damaged documents through every reader of this folder: config.toml and
// credentials.toml as TOML, and the configuration's JSON form as the IPC
// methods read it. Each case must end in a value or an error, never a crash;
// CI runs this under ASan+UBSan, where a read out of bounds fails it.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/config_json.h"
#include "config/config_toml.h"
#include "config/credentials.h"
#include "testing/support/mutator.h"
#include "testing/support/temp_dir.h"
#include "util/json/dom.h"

namespace korvel::config {
namespace reader_fuzz_test {

constexpr std::uint64_t kSeed = 0x6b6f7276656c;
constexpr int kCasesPerSample = 1500;

std::string testdata(const char* name) {
  return korvel::testing::read_file(std::filesystem::path(KORVEL_CONFIG_TESTDATA) / name);
}

const char* const kCredentials =
    "connection_id = \"67e55044-10b1-426f-9247-bb680e5fe0c8\"\n"
    "connection_secret = \"s\"\nconnection_name = \"laptop\"\napi_token = \"t\"\n"
    "issued_at = \"2024-05-06T07:08:09Z\"\n";

// An error says what is wrong. (Its text may quote the offending input as it
// is, a line break included, as the messages of the TOML and UUID parsers do.)
template <typename T>
void expect_value_or_error(const Result<T>& r, const std::string& input) {
  if (r.ok()) return;
  EXPECT_FALSE(r.error().message().empty()) << input;
}

// Returns how many of `cases` damaged forms of `sample` `read` accepted.
template <typename Read>
int fuzz(const std::string& sample, std::uint64_t seed, Read read) {
  korvel::testing::Mutator mutator(seed, korvel::testing::reader_stress_tokens());
  int accepted = 0;
  for (int i = 0; i < kCasesPerSample; ++i) {
    const std::string text = mutator.mutate(sample);
    if (read(text)) ++accepted;
  }
  return accepted;
}

TEST(ReaderFuzzTest, DamagedTomlNeverCrashes) {
  const std::vector<std::string> configs = {testdata("rich.toml"), testdata("minimal.toml"),
                                            testdata("hand_written.toml")};
  std::uint64_t seed = kSeed;
  int accepted = 0;
  for (const std::string& sample : configs) {
    ASSERT_TRUE(parse_config_toml(sample).ok());
    accepted += fuzz(sample, seed++, [](const std::string& text) {
      auto r = parse_config_toml(text);
      expect_value_or_error(r, text);
      return r.ok();
    });
  }
  ASSERT_TRUE(parse_credentials_toml(kCredentials).ok());
  accepted += fuzz(kCredentials, seed, [](const std::string& text) {
    auto r = parse_credentials_toml(text);
    expect_value_or_error(r, text);
    return r.ok();
  });
  // Some damage (a changed string, a repeated comment) leaves a valid
  // document: a fuzz that only ever meets syntax errors reaches no type check.
  EXPECT_GT(accepted, 0);
}

TEST(ReaderFuzzTest, DamagedConfigJsonNeverCrashes) {
  auto config = parse_config_toml(testdata("rich.toml"));
  ASSERT_TRUE(config.ok());
  auto value = config_to_json_value(*config);
  ASSERT_TRUE(value.ok());
  const std::string sample = json::dump(*value);
  int trees = 0;
  fuzz(sample, kSeed, [&](const std::string& text) {
    auto tree = json::parse_tree(text);
    expect_value_or_error(tree, text);
    if (!tree.ok()) return false;
    ++trees;
    auto r = config_from_json_value(*tree);
    expect_value_or_error(r, text);
    return r.ok();
  });
  EXPECT_GT(trees, 0);
}

}  // namespace reader_fuzz_test
}  // namespace korvel::config
