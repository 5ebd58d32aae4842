// korvel.exe under wine and config.toml as Windows users keep it: open in an
// editor or a viewer while a command changes it, and written with a
// byte-order mark (Windows PowerShell 5.1, Notepad's "UTF-8 with BOM").
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_file.h"
#include "config/paths.h"
#include "testing/support/child_process.h"
#include "testing/support/child_role.h"
#include "testing/support/temp_dir.h"
#include "util/path_text.h"

namespace korvel::cli {
namespace config_file_win_test {
namespace fs = std::filesystem;
using korvel::testing::Child;
using korvel::testing::ChildStart;

// Holds args[0] open for reading, sharing it for reading, writing and
// deletion as editors and viewers do, until the test ends the input.
int hold_open(const std::vector<std::string>& args) {
  HANDLE h = ::CreateFileW(util::path_from_utf8(args.at(0)).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // No "open" line is written in this case, so the waiting test fails at its first read.
  if (h == INVALID_HANDLE_VALUE) return 2;
  // Tells the parent that the handle is now held. The length passed below is one less than the
  // array's size, to leave out the closing NUL.
  const char said[] = "open\n";
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), said, sizeof said - 1, &n, nullptr);
  char c = 0;
  // Blocks until the parent closes its end of the input; the bytes read are ignored.
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n > 0) {
  }
  ::CloseHandle(h);
  return 0;
}

// Registered during static initialisation, since the test starts this same executable again as the
// viewer. The name must match the one passed to child_role_args.
const bool kRoles = korvel::testing::register_child_role("hold-config-open", hold_open);

class WindowsConfigFile : public ::testing::Test {
 protected:
  // Runs the built program with its config and data directories pointed into the temporary
  // directory, so the user's own files are not touched.
  korvel::testing::ChildResult korvel(std::vector<std::string> words) const {
    return korvel::testing::run_child(
        ChildStart{.program = korvel::testing::built_program(KORVEL_BINARY),
                   .args = std::move(words),
                   .set_env = {{"KORVEL_CONFIG_DIR", util::path_to_utf8(paths.config_dir)},
                               {"KORVEL_DATA_DIR", util::path_to_utf8(paths.data_dir)}}});
  }
  std::vector<std::string> workdir_add(const std::string& name) const {
    return {"workdir", "add", "--name", name, "--path", util::path_to_utf8(dir / "repo" / name)};
  }

  korvel::testing::TempDir dir;
  // Built from dir, which therefore has to be declared first.
  config::Paths paths{dir / "cfg", dir / "data", dir / "data" / "runtime"};
};

TEST_F(WindowsConfigFile, WorkdirAddWhileAnotherProcessHoldsConfigOpen) {
  ASSERT_TRUE(config::save_config(paths, config::new_config("https://cloud.test")).ok());
  // An empty .git directory makes the folder look like a checkout, without running git.
  fs::create_directories(dir / "repo" / "a" / ".git");
  Child viewer = Child::start(
      ChildStart{.program = korvel::testing::own_executable(),
                 .args = korvel::testing::child_role_args(
                     "hold-config-open", {util::path_to_utf8(config::config_toml_path(paths))}),
                 .keep_stdin_open = true});
  // Waiting for this line ensures the file is already open when the command starts; without it the
  // two might never overlap.
  ASSERT_EQ(viewer.read_line(), "open");
  const auto added = korvel(workdir_add("a"));
  EXPECT_EQ(added.exit_code, 0u) << added.err;
  // Closed only after the command has ended, so the handle was held for the whole of its run.
  viewer.close_stdin();
  EXPECT_EQ(viewer.wait().exit_code, 0u);
  // Read back from disk: the exit code alone would not show that the new entry was stored.
  auto saved = config::load_config(paths);
  ASSERT_TRUE(saved.ok()) << saved.error().full();
  ASSERT_EQ(saved->workdir.size(), 1u);
  EXPECT_EQ(saved->workdir[0].name, "a");
}

TEST_F(WindowsConfigFile, AConfigWithAByteOrderMarkLoadsAndIsSavedWithout) {
  fs::create_directories(paths.config_dir);
  fs::create_directories(dir / "repo" / "b" / ".git");
  // The three bytes EF BB BF are the UTF-8 byte-order mark, and the lines end in CR LF as Windows
  // editors write them.
  korvel::testing::write_file(
      config::config_toml_path(paths),
      "\xEF\xBB\xBFversion = 2\r\n[daemon]\r\ncloud_url = \"https://cloud.test\"\r\n");
  const auto listed = korvel({"workdir", "list"});
  EXPECT_EQ(listed.exit_code, 0u) << listed.err;
  EXPECT_EQ(listed.out, "No work dirs configured. Add one with `korvel workdir add`.\n");
  // Listing only has to read the file; adding an entry makes the program write it again.
  const auto added = korvel(workdir_add("b"));
  EXPECT_EQ(added.exit_code, 0u) << added.err;
  const std::string text = korvel::testing::read_file(config::config_toml_path(paths));
  // Covers both changes at once: a remaining mark would come before "version", and a remaining CR
  // would stand before the newline.
  EXPECT_TRUE(text.starts_with("version = 2\n")) << text.substr(0, 40);
}

}  // namespace config_file_win_test
}  // namespace korvel::cli
