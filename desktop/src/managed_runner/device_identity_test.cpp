#include "desktop/src/managed_runner/device_identity.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "testing/support/temp_dir.h"

namespace korvel::managed_runner {
namespace {

using testing::read_file;
using testing::write_file;

class DeviceIdentityTest : public ::testing::Test {
 protected:
  ManagedPaths paths() const { return resolve_managed_paths(folders_); }
  ManagedDoctorReport doctor() {
    auto report = managed_doctor(folders_);
    EXPECT_TRUE(report.ok()) << report.error().full();
    return report.ok() ? *report : ManagedDoctorReport{};
  }

  korvel::testing::TempDir tmp_;
  AppFolders folders_{tmp_ / "app", tmp_ / "res"};
};

TEST_F(DeviceIdentityTest, AFreshMachineGetsOneRandomIdentityThatLaterCallsKeep) {
  // Only the shipped `korvel` is installed, not the engine.
  write_file(paths().runner, "#!/bin/sh\n");
  const ManagedDoctorReport first = doctor();

  const std::string id = read_file(paths().root / "device-id");
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(first.host_label, "desktop-" + id);
  EXPECT_TRUE(first.runner_present);
  EXPECT_FALSE(first.engine_present);
  EXPECT_FALSE(first.config_present);
  EXPECT_FALSE(first.token_present);
  EXPECT_EQ(first.codex_home, paths().codex_home.string());
  // The doctor creates the managed folders as a side effect.
  EXPECT_TRUE(std::filesystem::is_directory(paths().workdirs));

  EXPECT_EQ(doctor().host_label, first.host_label);
  EXPECT_EQ(read_file(paths().root / "device-id"), id);
}

TEST_F(DeviceIdentityTest, AnExistingIdentityIsReadAsItIsOrRefusedAndNeverReplaced) {
  struct Case {
    const char* name;
    std::string content;
    std::string label;  // empty: the call fails
  };
  const std::vector<Case> cases = {
      {"line break", "abc-123\n", "desktop-abc-123"},
      {"blanks", "  abc \t", "desktop-abc"},
      {"empty", "", "desktop-"},
      {"not UTF-8", "ab\xff\xfe", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = paths().root / "device-id";
    write_file(file, c.content);
    auto report = managed_doctor(folders_);
    if (c.label.empty()) {
      ASSERT_FALSE(report.ok());
      EXPECT_EQ(report.error().full(),
                "reading desktop identity: stream did not contain valid UTF-8");
    } else {
      ASSERT_TRUE(report.ok()) << report.error().full();
      EXPECT_EQ(report->host_label, c.label);
    }
    EXPECT_EQ(read_file(file), c.content);
  }
}

TEST_F(DeviceIdentityTest, AFolderWhereTheIdentityBelongsIsAnErrorAndStays) {
  std::filesystem::create_directories(paths().root / "device-id");
  auto report = managed_doctor(folders_);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().full().rfind("reading desktop identity: ", 0), 0u)
      << report.error().full();
  EXPECT_TRUE(std::filesystem::is_directory(paths().root / "device-id"));
}

TEST_F(DeviceIdentityTest, CallsThatAllFindNoIdentityAgreeOnTheOneWritten) {
  const auto file = paths().root / "device-id";
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (auto& id : ids) {
    threads.emplace_back([&id, &file] {
      auto got = ensure_device_id(file);
      id = got.ok() ? *got : "error: " + got.error().full();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), std::set<std::string>{read_file(file)});
}

TEST_F(DeviceIdentityTest, ConfigurationIsPresentOnlyAsARegularFileAtTopOrOneLevelDown) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& config_dir)> arrange;
    bool present;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const auto&) {}, false},
      {"top level", [](const auto& d) { write_file(d / "config.toml", ""); }, true},
      {"one workspace", [](const auto& d) { write_file(d / "acme" / "config.toml", ""); }, true},
      {"a folder named config.toml",
       [](const auto& d) { std::filesystem::create_directories(d / "acme" / "config.toml"); },
       false},
      {"two levels down", [](const auto& d) { write_file(d / "a" / "b" / "config.toml", ""); },
       false},
      {"a link to a configured folder",
       [](const auto& d) {
         write_file(d.parent_path() / "elsewhere" / "config.toml", "");
         std::filesystem::create_directories(d);
         std::filesystem::create_directory_symlink(d.parent_path() / "elsewhere", d / "linked");
       },
       false},
      {"a link as the file",
       [](const auto& d) {
         write_file(d.parent_path() / "real.toml", "");
         std::filesystem::create_directories(d / "acme");
         std::filesystem::create_symlink(d.parent_path() / "real.toml", d / "acme" / "config.toml");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvel::testing::TempDir dir;
    const auto config_dir = dir / "korvel";
    c.arrange(config_dir);
    EXPECT_EQ(managed_config_present(config_dir), c.present);
  }
}

TEST_F(DeviceIdentityTest, TheReplyListsItsMembersInNameOrder) {
  ManagedDoctorReport report;
  report.codex_home = "/m/codex-home";
  report.config_present = true;
  report.host_label = "desktop-x";
  report.token_present = true;
  EXPECT_EQ(managed_doctor_json(report),
            R"({"codex_home":"/m/codex-home","config_present":true,"engine_present":false,)"
            R"("enrollment_cleanup_owed":false,"host_label":"desktop-x","runner_present":false,)"
            R"("token_present":true})");
}

}  // namespace
}  // namespace korvel::managed_runner
