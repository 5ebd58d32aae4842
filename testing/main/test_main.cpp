// The entry of every test binary. Before any test runs, git is given a
// configuration of the tests' own: HOME and GIT_CONFIG_GLOBAL name an empty
// folder of this process, the system file is skipped, and git is told never to
// guess an identity. A test that passes only because the developer's machine
// has a global user.name (or an init.defaultBranch, or a credential helper)
// then fails on every machine, as it would on one without them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

fs::path test_home;

void remove_test_home() {
  std::error_code ec;
  if (!test_home.empty()) fs::remove_all(test_home, ec);
}

bool isolate_git_configuration() {
  const char* tmp = ::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvel-test-home-XXXXXX";
  if (!::mkdtemp(pattern.data())) return false;
  test_home = pattern;
  std::atexit(remove_test_home);
  const fs::path config = test_home / "gitconfig";
  {
    std::ofstream out(config);
    // Without this git makes up "user@host" where it can, and a machine with
    // a resolvable host name would let a commit without an identity through.
    out << "[user]\n\tuseConfigOnly = true\n";
    if (!out) return false;
  }
  ::setenv("HOME", test_home.c_str(), 1);
  ::setenv("GIT_CONFIG_GLOBAL", config.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  for (const char* name : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME",
                           "GIT_COMMITTER_EMAIL", "EMAIL", "GIT_DIR", "GIT_WORK_TREE",
                           "GIT_CEILING_DIRECTORIES"}) {
    ::unsetenv(name);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!isolate_git_configuration()) {
    std::fprintf(stderr, "cannot make the tests' own git configuration\n");
    return 1;
  }
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
