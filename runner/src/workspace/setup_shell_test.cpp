/*
 * Checks the shell lookup against throwaway trees of empty files, which is enough because
 * shell_beside_git goes by folder names and file type alone. A table of layouts covers the search
 * from a git path; a Windows-only test covers the search of PATH and its order.
 */
#include "workspace/setup_shell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support/temp_dir.h"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;

TEST(SetupShell, TheShellOfAGitInstallationIsFoundFromItsGit) {
  struct Case {
    std::vector<std::string> files;  // relative to the installation's root
    std::string git;
    std::optional<std::string> shell;
  };
  const std::vector<Case> cases = {
      // The installer's default: only cmd\ on PATH.
      {{"cmd/git.exe", "bin/sh.exe", "usr/bin/sh.exe"}, "cmd/git.exe", "bin/sh.exe"},
      {{"cmd/git.exe", "usr/bin/sh.exe"}, "cmd/git.exe", "usr/bin/sh.exe"},
      {{"bin/git.exe", "bin/sh.exe"}, "bin/git.exe", "bin/sh.exe"},
      {{"mingw64/bin/git.exe", "usr/bin/sh.exe"}, "mingw64/bin/git.exe", "usr/bin/sh.exe"},
      {{"CMD/git.exe", "bin/sh.exe"}, "CMD/git.exe", "bin/sh.exe"},
      // A git without a shell beside it, or not in an installation's layout.
      {{"cmd/git.exe"}, "cmd/git.exe", std::nullopt},
      {{"tools/git.exe", "bin/sh.exe"}, "tools/git.exe", std::nullopt},
      {{"cmd/git.exe", "bin/sh.exe/"}, "cmd/git.exe", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.git);
    // A fresh root for each case, so that no shell of an earlier one can be found.
    testing::TempDir root;
    for (const std::string& f : c.files) {
      // A trailing slash asks for a folder: "bin/sh.exe/" puts a directory where the shell would
      // be, which must not count as one.
      if (f.back() == '/') {
        fs::create_directories(root.path() / f);
      } else {
        testing::write_file(root.path() / f, "");
      }
    }
    const auto found = shell_beside_git(root.path() / c.git);
    if (c.shell) {
      ASSERT_TRUE(found.has_value());
      // Canonical forms are compared so that a link in the temporary folder's path cannot fail the
      // case.
      EXPECT_EQ(fs::weakly_canonical(*found), fs::weakly_canonical(root.path() / *c.shell));
    } else {
      EXPECT_FALSE(found.has_value()) << found->string();
    }
  }
}

#ifdef _WIN32
TEST(SetupShell, OnWindowsShOnThePathComesFirstThenTheShellOfTheGitThere) {
  testing::TempDir tmp;
  const fs::path own = tmp / "own";
  const fs::path git = tmp / "Git";
  testing::write_file(own / "sh.exe", "");
  testing::write_file(git / "cmd" / "git.exe", "");
  testing::write_file(git / "usr" / "bin" / "sh.exe", "");
  const std::string own_dir = own.string(), git_dir = (git / "cmd").string();

  // Both searches could succeed here, so this proves that sh on the path wins over git's.
  auto first = setup_shell(own_dir + ";" + git_dir);
  ASSERT_TRUE(first.ok()) << first.error().full();
  // Found through PATHEXT: the name's case may be the extension's.
  EXPECT_TRUE(fs::equivalent(fs::path(first.value()), own / "sh.exe")) << first.value();

  // Without `own` only git is found; its root has no bin/sh.exe, so the second candidate, under
  // usr/bin, is the answer.
  auto fallback = setup_shell(git_dir);
  ASSERT_TRUE(fallback.ok()) << fallback.error().full();
  EXPECT_TRUE(fs::equivalent(fs::path(fallback.value()), git / "usr" / "bin" / "sh.exe"))
      << fallback.value();

  // This folder is never created, so both searches fail.
  auto none = setup_shell((tmp / "empty").string());
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().full().find("program \"sh\" not found on PATH"), std::string::npos)
      << none.error().full();
}
#endif

}  // namespace
}  // namespace korvel::workspace
