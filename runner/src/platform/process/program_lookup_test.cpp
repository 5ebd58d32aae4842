/*
 * Runs find_program against real files in a temporary folder and against the system's own shell.
 * The first test builds two folders with same-named entries, moves the process into their parent
 * and compares the path or error text of each table row; the second checks the default folders.
 * The working directory is shared by the whole process, so it is put back at the end.
 */
#include "platform/process/program_lookup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "testing/support/temp_dir.h"

namespace korvel::platform {
namespace program_lookup_test {

namespace fs = std::filesystem;

void make_program(const fs::path& p, bool executable = true) {
  testing::write_file(p, "#!/bin/sh\n");
  // Mode 0700 or 0600: with no execute bit at all, access refuses even root, so the negative cases
  // don't depend on the user.
  fs::permissions(
      p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

TEST(FindProgram, SearchesLikeAShellButNeverTheWorkingDirectory) {
  testing::TempDir dir;
  auto a = dir / "a", b = dir / "b";
  make_program(a / "tool");
  make_program(b / "tool");
  make_program(a / "plain", false);
  make_program(b / "plain");
  fs::create_directories(a / "dironly");
  make_program(b / "dironly");
  make_program(dir / "here");
  // Empty PATH entries would mean the working directory; they are skipped.
  auto old_cwd = fs::current_path();
  fs::current_path(dir.path());

  // "plain" passes over a/plain, which is not executable, and gives b/plain. An empty path is a
  // set value with no folders, unlike nullopt, which selects the defaults.
  struct Case {
    std::string name;
    std::optional<std::string> path;
    std::string expected;  // a path, or the error text
    bool ok;
  } cases[] = {
      {"tool", a.string() + ":" + b.string(), (a / "tool").string(), true},
      {"tool", b.string() + "/:" + a.string(), (b / "tool").string(), true},
      {"plain", a.string() + ":" + b.string(), (b / "plain").string(), true},
      {"dironly", a.string() + ":" + b.string(), (b / "dironly").string(), true},
      {"here", ":" + a.string() + "::", "program \"here\" not found on PATH", false},
      {"here", "", "program \"here\" not found on PATH", false},
      {"./here", std::nullopt, (dir / "here").string(), true},
      {"a/tool", std::nullopt, (a / "tool").string(), true},
      {"a/plain", std::nullopt,
       "cannot run \"" + (a / "plain").string() + "\": Permission denied (os error 13)", false},
      {"a/dironly", std::nullopt,
       "cannot run \"" + (a / "dironly").string() + "\": Is a directory (os error 21)", false},
      {"/nonexistent/x", std::nullopt,
       "cannot run \"/nonexistent/x\": No such file or directory (os error 2)", false},
      {"korvel-no-such-tool", a.string(), "program \"korvel-no-such-tool\" not found on PATH",
       false},
      {"", a.string(), "empty program name", false},
  };
  for (const auto& c : cases) {
    auto r = find_program(c.name, c.path);
    std::string got = r.ok() ? *r : r.error().full();
    // Checked apart from the text, since a path and an error message both end up in got.
    EXPECT_EQ(r.ok(), c.ok) << c.name << " in " << c.path.value_or("(unset)") << ": " << got;
    EXPECT_EQ(got, c.expected) << c.name << " in " << c.path.value_or("(unset)");
  }
  fs::current_path(old_cwd);
}

TEST(FindProgram, UnsetPathMeansTheSystemFolders) {
  auto r = find_program("sh", std::nullopt);
  // Stops here on failure, because the next line dereferences the result.
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_THAT(*r, ::testing::AnyOf("/bin/sh", "/usr/bin/sh"));
}

}  // namespace program_lookup_test
}  // namespace korvel::platform
