#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/temp_dir.h"

namespace korvel::platform {
namespace atomic_file_test {

namespace fs = std::filesystem;
using korvel::testing::read_file;
using korvel::testing::TempDir;
using korvel::testing::write_file;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(WriteAtomic, ReplacesTheFileWithTheGivenMode) {
  struct Case {
    const char* name;
    std::optional<std::string> old_contents;  // nullopt: no target yet
    std::optional<Access> access;             // nullopt: the default
    std::string contents;
    mode_t expected_mode;
  };
  const Case cases[] = {
      {"new file", std::nullopt, std::nullopt, "token = \"secret\"\n", 0600},
      {"replaces a world-readable file", "old", std::nullopt, "new", 0600},
      {"others may read", "old", Access::others_read, "new", 0644},
      {"others may run", "old", Access::others_run, "new", 0755},
      {"empty contents", "old", std::nullopt, "", 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path target = dir / "config.toml";
    if (c.old_contents) {
      write_file(target, *c.old_contents);
      fs::permissions(target, fs::perms(0666));
    }
    Status st =
        c.access ? write_atomic(target, c.contents, *c.access) : write_atomic(target, c.contents);
    ASSERT_TRUE(st.ok()) << st.error().full();
    EXPECT_EQ(read_file(target), c.contents);
    EXPECT_EQ(mode_of(target), c.expected_mode);
    // The temporary file is gone.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.toml"});
  }
}

TEST(WriteAtomic, FailureLeavesTargetAndNoTemporaryFile) {
  TempDir dir;
  // A folder where the file should be: the final rename fails.
  fs::create_directory(dir / "config.toml");
  Status st = write_atomic(dir / "config.toml", "data");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Is a directory (os error 21)");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.toml"});
  EXPECT_TRUE(fs::is_directory(dir / "config.toml"));

  // A missing folder: nothing can be created at all.
  st = write_atomic(dir / "missing" / "config.toml", "data");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(WriteAtomic, RemovesTheStaleTemporaryFilesOfACrashedWriter) {
  TempDir dir;
  const fs::path target = dir / "credentials.toml";
  struct Leftover {
    std::string name;
    bool old;
    bool removed;
  };
  const Leftover leftovers[] = {
      {"credentials.toml.a1B2c3.tmp", true, true},       // a crashed writer's file
      {"credentials.toml.d4E5f6.tmp", false, false},     // a writer that may still be busy
      {"config.toml.a1B2c3.tmp", true, false},           // another target's
      {"credentials.toml.a1B2c3.tmp.bak", true, false},  // not a name we make
      {"credentials.toml.ab.tmp", true, false},
      // The names write_atomic gives now carry a marker, so those of every
      // target in the folder are known to be ours.
      {"credentials.toml.korvel-x9Y8z7.tmp", true, true},
      {"config.toml.korvel-x9Y8z7.tmp", true, true},
      {"config.toml.korvel-x9Y8z7.tmp.bak", true, false},
      {"config.toml.korvel-x9Y8.tmp", true, false},
      {"runs_index.json.korvel-q1W2e3.tmp", false, false},  // still being written
  };
  for (const Leftover& l : leftovers) {
    write_file(dir / l.name, "token = \"secret\"\n");
    if (l.old) {
      const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
      fs::last_write_time(dir / l.name, an_hour_ago);
    }
  }
  ASSERT_TRUE(write_atomic(target, "new\n").ok());
  for (const Leftover& l : leftovers) {
    EXPECT_EQ(fs::exists(dir / l.name), !l.removed) << l.name;
  }
  EXPECT_EQ(read_file(target), "new\n");
}

TEST(WriteAtomic, ReadersSeeOldOrNewContentsNeverAMix) {
  TempDir dir;
  fs::path target = dir / "credentials.toml";
  // Large enough that a non-atomic write would be observed half done.
  const std::string a(1 << 20, 'a');
  const std::string b(1 << 20, 'b');
  ASSERT_TRUE(write_atomic(target, a).ok());

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      std::string seen = read_file(target);
      if (seen != a && seen != b) ++torn;
    }
  });
  // Two writers of one target at once: unique temporary names keep them apart.
  std::vector<std::thread> writers;
  for (const std::string* contents : {&a, &b}) {
    writers.emplace_back([&target, contents] {
      for (int i = 0; i < 30; ++i) EXPECT_TRUE(write_atomic(target, *contents).ok());
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"credentials.toml"});
}

}  // namespace atomic_file_test
}  // namespace korvel::platform
