#include "platform/stderr_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace korvel::platform {
namespace stderr_file_test {

using namespace util::log;

constexpr std::string_view kTarget = "korvel::test";

// With standard error appended to the log file, the file is rotated by size:
// the newest lines in the file, the older ones in ".1" and ".2", nothing more.
TEST(StderrFileTest, TheLogFileStandardErrorGoesToIsRotatedBySize) {
  CaptureSink guard;
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("korvel-log-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "daemon.log").string();
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  install(Filter(Level::kInfo), false, stderr);
  EXPECT_TRUE(rotate_stderr_log(path, stderr_file(), RotationOptions{.max_bytes = 400, .keep = 2}));
  for (int i = 0; i < 40; ++i) info(kTarget, fmt::format("line {:02} of the daemon's log", i));
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_FALSE(rotate_stderr_log(path, stderr_file()));  // standard error is no longer the file
  install(Filter(Level::kInfo), false, stderr);

  auto read = [](const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  const std::string current = read(path);
  const std::string one = read(path + ".1");
  const std::string two = read(path + ".2");
  EXPECT_NE(current.find("line 39"), std::string::npos) << current;
  EXPECT_LE(current.size(), 400u);
  EXPECT_FALSE(one.empty());
  EXPECT_LE(one.size(), 400u);
  EXPECT_FALSE(two.empty());
  EXPECT_FALSE(fs::exists(path + ".3"));
  EXPECT_EQ(current.find("line 00"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace stderr_file_test
}  // namespace korvel::platform
