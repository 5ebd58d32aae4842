// A config.toml another program is writing in place, read by the loaders.
#include "config/settled_read.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "config/config_file.h"
#include "config/mutate.h"
#include "testing/support/temp_dir.h"

namespace korvel::config {
namespace settled_read_test {
namespace fs = std::filesystem;
using korvel::testing::write_file;
using namespace std::chrono_literals;

const std::string kHead = "version = 2\n[daemon]\ncloud_url = \"https://cloud.test\"\n";
const std::string kBlock = "\n[[workdir]]\nname = \"hand\"\npath = \"/hand\"\n";

// Writes over the file in place (truncating it, as an editor that saves in
// place does), keeping the inode.
void write_in_place(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

class SettledReadTest : public ::testing::Test {
 protected:
  // Rewrites the file every 20 ms until told to stop, each time cut inside
  // its last string (so that it never parses), each time at another length.
  // Returns once the first is written.
  void keep_writing(const std::string& whole) {
    std::promise<void> first;
    writer_ = std::thread([this, whole, &first] {
      for (std::size_t n = 1; !stop_; ++n) {
        write_in_place(file, whole.substr(0, whole.size() - 2 - n % 5));
        if (n == 1) first.set_value();
        std::this_thread::sleep_for(20ms);
      }
    });
    first.get_future().wait();
  }
  void TearDown() override {
    stop_ = true;
    if (writer_.joinable()) writer_.join();
  }

  korvel::testing::TempDir dir;
  Paths paths{dir / "config", dir / "data", dir / "data" / "runtime"};
  fs::path file = config_toml_path(paths);
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

TEST_F(SettledReadTest, AFileLeftAloneIsReadAsItIs) {
  ASSERT_TRUE(save_config(paths, new_config("https://cloud.test")).ok());
  auto read = detail::read_settled(file, detail::kConfigSettle);
  ASSERT_TRUE(read.ok()) << read.error().full();
  EXPECT_TRUE(read->settled);
  EXPECT_EQ(read->text, korvel::testing::read_file(file));
  ASSERT_TRUE(read->identity.has_value());
  auto missing = detail::read_settled(dir / "none.toml", detail::kConfigSettle);
  ASSERT_FALSE(missing.ok());
}

// The writer truncates, writes a block, pauses and writes the rest: what a
// command that saves reads is the file as the writer finished it; a reader
// that saves nothing takes a cut file that parses as it is, and waits for one
// that does not.
TEST_F(SettledReadTest, AFileCutByAWriterThatPausesIsReadOnceWhole) {
  fs::create_directories(paths.config_dir);
  struct Case {
    std::string cut;
    bool settling;  // load_settled_config, or load_config
    std::size_t workdirs_read;
  };
  const Case cases[] = {
      {kHead, true, 1},
      {kHead + kBlock.substr(0, 20), true, 1},
      {kHead, false, 0},
      {kHead + kBlock.substr(0, 20), false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut.size());
    SCOPED_TRACE(c.settling);
    write_in_place(file, c.cut);
    std::thread rest([&] {
      std::this_thread::sleep_for(150ms);
      write_in_place(file, kHead + kBlock);
    });
    Result<Config> read = Err(Error("not read"));
    if (c.settling) {
      auto settled = load_settled_config(paths);
      if (settled.ok() && settled->loaded) read = std::move(settled->loaded->config);
    } else {
      read = load_config(paths);
    }
    rest.join();
    ASSERT_TRUE(read.ok()) << read.error().full();
    EXPECT_EQ(read->workdir.size(), c.workdirs_read);
  }
}

// A file that never stops changing: a command saves nothing and says the file
// changed; a reader's parse error says the file was still being written.
TEST_F(SettledReadTest, AFileThatKeepsChangingIsNeitherSavedOverNorTakenAsBroken) {
  ASSERT_TRUE(save_config(paths, new_config("https://cloud.test")).ok());
  keep_writing(kHead + kBlock);
  // The writer rewrites it every 20 ms, far more often than the quiet time.
  const detail::Settle brief{1s, 2s};
  bool changed_the_config = false;
  auto saved = detail::mutate_config_settling(paths, brief, [&](Config&) -> Status {
    changed_the_config = true;
    return {};
  });
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().full(), "config.toml changed while korvel was editing it; try again");
  EXPECT_FALSE(changed_the_config);

  auto loaded = load_config_with_text(paths, brief);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), "parsing " + file.string());
  ASSERT_EQ(loaded.error().causes().size(), 2u) << loaded.error().full();
  EXPECT_EQ(loaded.error().causes()[0],
            "another program was still writing the file when korvel read it; try again once it "
            "is saved");
  // The reader's error of whatever cut it read last.
  EXPECT_FALSE(loaded.error().causes()[1].empty());
}

// A file stamped later than the clock (a clock put back) is judged by what
// the reader sees of it instead: two reads the quiet time apart.
TEST_F(SettledReadTest, AFileStampedInTheFutureIsWatchedForTheQuietTime) {
  ASSERT_TRUE(save_config(paths, new_config("https://cloud.test")).ok());
  fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::hours(1));
  const auto started = std::chrono::steady_clock::now();
  auto read = detail::read_settled(file, detail::Settle{100ms, 5s});
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->settled);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms) << "it was not watched";
  // A save does not carry that time on: the next reader need not wait.
  ASSERT_TRUE(save_config(paths, new_config("https://cloud.test")).ok());
  EXPECT_LT(fs::last_write_time(file), fs::file_time_type::clock::now());
}

#ifndef _WIN32
// Stamps the file as modified at `stamp` (since 1970).
void stamp_file(const fs::path& file, std::chrono::nanoseconds stamp) {
  timespec times[2]{};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(stamp).count());
  times[1].tv_nsec = static_cast<long>((stamp % std::chrono::seconds(1)).count());
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// A stamp that cannot prove the file was left alone (one of whole seconds, as
// a coarse file system keeps; the old stamp a file being truncated shows with
// a text that does not parse): the reader sees the quiet time out itself, and
// so reads the rest a writer adds meanwhile.
TEST_F(SettledReadTest, AStampThatCannotProveQuietIsWatchedForTheQuietTime) {
  fs::create_directories(paths.config_dir);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto whole_seconds_ago = std::chrono::floor<std::chrono::seconds>(now) - 2s;
  struct Case {
    const char* name;
    std::string cut;
    std::chrono::nanoseconds stamp;
    bool settling;  // load_settled_config, or load_config_with_text
  } cases[] = {
      {"a cut that parses, stamped in whole seconds", kHead, whole_seconds_ago, true},
      {"an empty file with an old stamp, for a command", "", now - 10s, true},
      {"an empty file with an old stamp, for a reader", "", now - 10s, false},
  };
  // Far longer than the writer takes to write the rest.
  const detail::Settle settle{2s, 10s};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_in_place(file, c.cut);
    stamp_file(file, c.stamp);
    std::thread rest([&] {
      std::this_thread::sleep_for(100ms);
      write_in_place(file, kHead + kBlock);
    });
    Result<Config> read = Err(Error("not read"));
    if (c.settling) {
      auto settled = load_settled_config(paths, settle);
      if (!settled.ok())
        read = Err(std::move(settled).error());
      else if (settled->loaded)
        read = std::move(settled->loaded->config);
    } else {
      auto loaded = load_config_with_text(paths, settle);
      if (loaded.ok())
        read = std::move(loaded->config);
      else
        read = Err(std::move(loaded).error());
    }
    rest.join();
    ASSERT_TRUE(read.ok()) << read.error().full();
    EXPECT_EQ(read->workdir.size(), 1u);
  }
}

// The file system such stamps come from: an ext4 image with 128-byte inodes,
// which keeps whole seconds. A writer truncates config.toml, writes its first
// half at x.6 s and the rest 300 ms later, beside a command that adds a work
// dir: the command's save keeps the rest. KORVEL_COARSE_STAMP_ROUNDS sets the
// rounds (each takes one to two seconds).
TEST(CoarseStampTest, AWriterInTwoHalvesOnAWholeSecondFileSystemLosesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system image needs root";
  korvel::testing::TempDir dir;
  const fs::path image = dir / "coarse.ext4";
  const fs::path mounted = dir / "mnt";
  fs::create_directories(mounted);
  const std::string make = "truncate -s 8M '" + image.string() + "' && mkfs.ext4 -q -F -I 128 '" +
                           image.string() + "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0)
    GTEST_SKIP() << "cannot make an ext4 image with 128-byte inodes (mkfs.ext4 missing?)";
  const std::string mount =
      "mount -o loop '" + image.string() + "' '" + mounted.string() + "' 2>/dev/null";
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "this machine does not allow a loop mount";
  struct Unmount {
    fs::path at;
    ~Unmount() { (void)!std::system(("umount '" + at.string() + "'").c_str()); }
  } unmount{mounted};

  const Paths coarse{mounted / "config", mounted / "data", mounted / "data" / "runtime"};
  const fs::path toml = config_toml_path(coarse);
  ASSERT_TRUE(save_config(coarse, new_config("https://cloud.test")).ok());
  const char* rounds_env = std::getenv("KORVEL_COARSE_STAMP_ROUNDS");
  const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 4;
  auto block = [](const std::string& name) {
    return "\n[[workdir]]\nname = \"" + name + "\"\npath = \"/" + name + "\"\n";
  };
  int lost = 0;
  for (int r = 0; r < rounds; ++r) {
    const std::string first = "a" + std::to_string(r), second = "b" + std::to_string(r);
    // x.6 s: a stamp of x s reads as 600 ms old at once.
    const auto now = std::chrono::system_clock::now();
    const auto second_start = std::chrono::floor<std::chrono::seconds>(now);
    auto at = second_start + 600ms;
    if (at <= now) at += 1s;
    std::this_thread::sleep_until(at);
    std::promise<void> begun;
    std::thread writer([&] {
      const int fd = ::open(toml.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      const std::string head = kHead + block(first), rest = block(second);
      (void)!::write(fd, head.data(), head.size());
      begun.set_value();
      std::this_thread::sleep_for(300ms);
      (void)!::write(fd, rest.data(), rest.size());
      ::close(fd);
    });
    begun.get_future().wait();
    auto added = mutate_config(coarse, [&](Config& c) -> Status {
      WorkdirConfig w;
      w.name = "cmd" + std::to_string(r);
      w.path = "/cmd";
      c.workdir.push_back(w);
      return {};
    });
    writer.join();
    auto after = load_config(coarse);
    ASSERT_TRUE(after.ok()) << after.error().full();
    std::set<std::string> names;
    for (const auto& w : after->workdir) names.insert(w.name);
    const bool kept = names.count(first) == 1 && names.count(second) == 1;
    if (!kept) ++lost;
    if (added.ok()) {
      EXPECT_EQ(names.count("cmd" + std::to_string(r)), 1u) << r;
    }
  }
  EXPECT_EQ(lost, 0) << "of " << rounds << " rounds";
}
#endif

}  // namespace settled_read_test
}  // namespace korvel::config
