#include "config/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "platform/dirs.h"
#include "testing/support/env.h"
#include "testing/support/temp_dir.h"
#include "testing/support/windows_skip.h"
#include "util/path_text.h"

namespace korvel::config {
namespace paths_test {
namespace fs = std::filesystem;

// Sets (or unsets, for nullopt) environment variables for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      korvel::testing::set_env(name, *value);
    } else {
      korvel::testing::unset_env(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      korvel::testing::set_env(name_, *old_);
    } else {
      korvel::testing::unset_env(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

#ifdef _WIN32
// Both defaults lie in the roaming known folder, under organisation and
// application; the runtime folder is always the data folder's.
TEST(Paths, ResolveFromTheRoamingFolderAndOverrides) {
  auto roaming = platform::config_home();
  ASSERT_TRUE(roaming.ok()) << roaming.error().full();
  const fs::path project = *roaming / "korvel" / "korvel";
  struct Case {
    const char* what;
    std::optional<fs::path> config_override, data_override;
    Paths expected;
  };
  const Case cases[] = {
      {"defaults",
       std::nullopt,
       std::nullopt,
       {project / "config", project / "data", project / "data" / "runtime"}},
      {"config override only: data and runtime stay default",
       fs::path("D:\\k"),
       std::nullopt,
       {"D:\\k", project / "data", project / "data" / "runtime"}},
      {"data override: runtime follows it",
       std::nullopt,
       fs::path("rel\\data"),
       {project / "config", "rel\\data", fs::path("rel\\data") / "runtime"}},
  };
  for (const auto& c : cases) {
    auto paths = resolve_paths(c.config_override, c.data_override);
    ASSERT_TRUE(paths.ok()) << c.what;
    EXPECT_EQ(*paths, c.expected) << c.what;
  }
  EXPECT_TRUE(util::path_to_utf8(project / "config").ends_with("\\korvel\\korvel\\config"));
}
#endif

TEST(Paths, ResolveFromXdgAndOverrides) {
  KORVEL_SKIP_ON_WINDOWS("reads the XDG variables, which Windows has not got");
  korvel::testing::TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  ScopedEnv config_home("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv data_home("XDG_DATA_HOME", (dir / "xdg-data").string());

  struct Case {
    const char* what;
    std::optional<fs::path> config_override, data_override;
    Paths expected;
  };
  const Case cases[] = {
      {"defaults",
       std::nullopt,
       std::nullopt,
       {dir / ".config/korvel", dir / "xdg-data/korvel", dir / "xdg-data/korvel/runtime"}},
      {"config override only: data and runtime stay default",
       fs::path("/etc/k"),
       std::nullopt,
       {"/etc/k", dir / "xdg-data/korvel", dir / "xdg-data/korvel/runtime"}},
      {"data override: runtime follows it",
       std::nullopt,
       fs::path("rel/data"),
       {dir / ".config/korvel", "rel/data", "rel/data/runtime"}},
      {"both overrides", fs::path("c"), fs::path("d"), {"c", "d", "d/runtime"}},
  };
  for (const auto& c : cases) {
    auto paths = resolve_paths(c.config_override, c.data_override);
    ASSERT_TRUE(paths.ok()) << c.what;
    EXPECT_EQ(*paths, c.expected) << c.what;
  }
}

TEST(Paths, Builders) {
  const Paths p{"/c", "/d", "/d/runtime"};
  const auto id = util::Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8").value();
  EXPECT_EQ(config_toml_path(p), "/c/config.toml");
  EXPECT_EQ(config_lock_path(p), "/c/.config.lock");
  EXPECT_EQ(credentials_toml_path(p), "/c/credentials.toml");
  EXPECT_EQ(ipc_socket_path(p), "/d/runtime/korvel.sock");
  const fs::path runner = runner_data_dir(p, id);
  EXPECT_EQ(runner, "/d/runners/67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(runner_credentials_path(runner), runner / "credentials.toml");
  EXPECT_EQ(runner_history_runs_dir(runner), runner / "history" / "runs");
}

TEST(Paths, EnsureDirsCreatesPrivateFoldersAndIsIdempotent) {
  korvel::testing::TempDir dir;
  const Paths p{dir / "cfg", dir / "data", dir / "data" / "runtime"};
  ASSERT_TRUE(ensure_dirs(p).ok());
  for (const fs::path& folder : {p.config_dir, p.data_dir, p.runtime_dir, p.data_dir / "logs"}) {
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
#ifndef _WIN32
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::mask, fs::perms::owner_all) << folder;
#endif
  }
  EXPECT_TRUE(ensure_dirs(p).ok());

  const fs::path runner = runner_data_dir(p, util::Uuid());
  ASSERT_TRUE(ensure_runner_dirs(runner).ok());
  EXPECT_TRUE(fs::is_directory(runner_history_runs_dir(runner)));
  EXPECT_TRUE(fs::is_directory(runner / "logs"));
}

TEST(Paths, EnsureDirsNamesTheFolderItCannotCreate) {
  korvel::testing::TempDir dir;
  const Paths p{dir / "cfg", dir / "data", dir / "data" / "runtime"};
  korvel::testing::write_file(dir / "data" / "logs", "in the way");
  auto made = ensure_dirs(p);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(), "creating " + util::path_to_utf8(dir / "data" / "logs"));
  ASSERT_EQ(made.error().causes().size(), 1u);
  EXPECT_NE(made.error().causes()[0].find("os error"), std::string::npos);
  // The folders before it were made and stay.
  EXPECT_TRUE(fs::is_directory(p.runtime_dir));

  korvel::testing::write_file(dir / "r" / "logs", "in the way");
  auto runner = ensure_runner_dirs(dir / "r");
  ASSERT_FALSE(runner.ok());
  EXPECT_EQ(runner.error().message(), "creating " + util::path_to_utf8(dir / "r" / "logs"));
}

TEST(Paths, TempDirFollowsTmpdir) {
  {
    ScopedEnv tmp("TMPDIR", "/var/tmp/k");
    EXPECT_EQ(korvel_temp_dir(), fs::path("/var/tmp/k") / ".korvel");
  }
  {
    ScopedEnv tmp("TMPDIR", std::nullopt);
#ifdef _WIN32
    // The folder the system's temporary-path query names.
    const fs::path system = korvel_temp_dir();
    EXPECT_EQ(system.filename(), ".korvel");
    EXPECT_TRUE(fs::is_directory(system.parent_path())) << system;
#else
    EXPECT_EQ(korvel_temp_dir(), "/tmp/.korvel");
#endif
  }
}

}  // namespace paths_test
}  // namespace korvel::config
