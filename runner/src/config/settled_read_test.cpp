// A config.toml another program is writing in place, read by the loaders.
#include "config/settled_read.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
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

}  // namespace settled_read_test
}  // namespace korvel::config
