/*
 * Checks the folder lookups and create_dir_all against the real environment and file system. The
 * lookup tests change the process's own variables through EnvOverride, which puts them back when
 * each case's scope ends, even after a failed ASSERT; the creation tests work inside a TempDir.
 * Error texts are compared whole, numbers included, so the expectations are those of Linux.
 */
#include "platform/dirs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/temp_dir.h"

namespace korvel::platform {
namespace dirs_test {

namespace fs = std::filesystem;
using korvel::testing::TempDir;
using korvel::testing::write_file;

// Sets (or with nullopt unsets) environment variables for one scope.
class EnvOverride {
 public:
  void set(const char* name, std::optional<std::string> value) {
    const char* old = ::getenv(name);
    // The old value is copied before apply runs, because setenv may invalidate the pointer getenv
    // gave. An unset variable is saved as nullopt, so it ends up unset again, not empty.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    apply(name, value);
  }
  ~EnvOverride() {
    // Undone newest first: if a name was set twice, the value from before the scope is applied
    // last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

 private:
  static void apply(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // The names are bare pointers and must outlive the object; the tests pass string literals.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(Dirs, XdgFoldersFollowTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg_config, xdg_data;
    std::string config, data;
  };
  const Case cases[] = {
      {"defaults under HOME", std::nullopt, std::nullopt, "/home/u/.config",
       "/home/u/.local/share"},
      {"absolute overrides", "/x/conf", "/x/data", "/x/conf", "/x/data"},
      {"relative values are ignored", "rel/conf", "rel/data", "/home/u/.config",
       "/home/u/.local/share"},
      {"empty values are ignored", "", "", "/home/u/.config", "/home/u/.local/share"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvOverride env;
    // Fixed too, so the expected defaults do not depend on the account running the test.
    env.set("HOME", "/home/u");
    env.set("XDG_CONFIG_HOME", c.xdg_config);
    env.set("XDG_DATA_HOME", c.xdg_data);
    auto config = config_home();
    auto data = data_home();
    ASSERT_TRUE(config.ok() && data.ok());
    EXPECT_EQ(*config, fs::path(c.config));
    EXPECT_EQ(*data, fs::path(c.data));
  }
}

TEST(Dirs, HomeFallsBackToThePasswordDatabase) {
  for (std::optional<std::string> home :
       {std::optional<std::string>(), std::optional<std::string>("relative")}) {
    EnvOverride env;
    env.set("HOME", home);
    auto dir = home_dir();
    ASSERT_TRUE(dir.ok()) << dir.error().full();
    // The real entry differs between machines, so only its form is checked.
    EXPECT_TRUE(dir->is_absolute());
    EXPECT_NE(*dir, fs::path("relative"));
  }
}

TEST(Dirs, TempDirIsTmpdirWhenUsable) {
  struct Case {
    std::optional<std::string> tmpdir;
    std::string expected;
  };
  const Case cases[] = {
      {"/var/scratch", "/var/scratch"}, {std::nullopt, "/tmp"}, {"", "/tmp"},
      {"/bad/\xff\xfe", "/tmp"},  // not UTF-8
      {"/caf\xc3\xa9", "/caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    EnvOverride env;
    env.set("TMPDIR", c.tmpdir);
    EXPECT_EQ(temp_dir(), fs::path(c.expected)) << c.tmpdir.value_or("(unset)");
  }
}

TEST(Dirs, CreateDirAllMakesEveryMissingFolderWithTheMode) {
  TempDir dir;
  fs::path deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(create_dir_all(deep).ok());
  for (const fs::path& p : {dir / "a", dir / "a" / "b", deep}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file-type bits. A umask such as 022 clears only group and other bits,
    // which 0700 does not have.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // Existing folders, with or without a trailing slash, are fine.
  EXPECT_TRUE(create_dir_all(deep).ok());
  EXPECT_TRUE(create_dir_all(dir.path() / "a/b/").ok());
}

TEST(Dirs, CreateDirAllReportsWhatIsInTheWay) {
  TempDir dir;
  write_file(dir / "logs", "a file");
  struct Case {
    fs::path path;
    std::string error;
  };
  // The first two rows fail by different routes: stat finds logs and create_dir_all answers
  // EEXIST, while for logs/sub stat itself fails with ENOTDIR. The empty path is refused before
  // any lookup.
  const Case cases[] = {
      {dir / "logs", "File exists (os error 17)"},
      {dir / "logs" / "sub", "Not a directory (os error 20)"},
      {fs::path(), "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    Status st = create_dir_all(c.path);
    ASSERT_FALSE(st.ok()) << c.path;
    EXPECT_EQ(st.error().message(), c.error) << c.path;
  }
}

TEST(Dirs, ConcurrentCreatorsAllSucceed) {
  TempDir dir;
  fs::path deep = dir / "runners" / "x" / "history" / "runs";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // All the threads want the same missing parents, so several may try to make one folder; a loser
  // gets EEXIST, which make_one_dir accepts once stat shows a folder.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (!create_dir_all(deep).ok()) ++failures;
    });
  }
  // The threads hold references to deep and failures, and the count is final only after the last
  // join.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(fs::is_directory(deep));
}

}  // namespace dirs_test
}  // namespace korvel::platform
