// The entry of every test binary. Before any test runs, git is given a
// configuration of the tests' own: HOME and GIT_CONFIG_GLOBAL name an empty
// folder of this process, the system file is skipped, and git is told never to
// guess an identity. A test that passes only because the developer's machine
// has a global user.name (or an init.defaultBranch, or a credential helper)
// then fails on every machine, as it would on one without them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <optional>
#include <string>

#include "testing/support/child_role.h"
#include "testing/support/env.h"
#include "testing/support/temp_dir.h"

namespace {

// Removed when the program ends, with the static objects.
std::optional<korvel::testing::TempDir> test_home;

bool isolate_git_configuration() {
  try {
    test_home.emplace();
  } catch (const std::exception&) {
    return false;
  }
  const auto config = test_home->path() / "gitconfig";
  {
    std::ofstream out(config);
    // Without this git makes up "user@host" where it can, and a machine with
    // a resolvable host name would let a commit without an identity through.
    out << "[user]\n\tuseConfigOnly = true\n";
    if (!out) return false;
  }
  korvel::testing::set_env("HOME", test_home->path().string());
  korvel::testing::set_env("GIT_CONFIG_GLOBAL", config.string());
  korvel::testing::set_env("GIT_CONFIG_NOSYSTEM", "1");
  for (const char* name :
       {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL",
        "GIT_DIR", "GIT_WORK_TREE", "GIT_CEILING_DIRECTORIES"}) {
    korvel::testing::unset_env(name);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A second process of a test, started by the test itself.
  if (int code = 0; korvel::testing::run_child_role(argc, argv, code)) return code;
  if (!isolate_git_configuration()) {
    std::fprintf(stderr, "cannot make the tests' own git configuration\n");
    return 1;
  }
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
