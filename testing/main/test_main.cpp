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
#include <random>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

fs::path test_home;

void set_variable(const char* name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

void unset_variable(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");  // the C runtime's way to remove one
#else
  ::unsetenv(name);
#endif
}

// A folder of this process's own under the temporary folder: a name nobody
// else made (create_directory fails on one that exists).
bool make_private_folder(fs::path& made) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return false;
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = base / ("korvel-test-home-" + std::to_string(random()));
    if (fs::create_directory(candidate, ec)) {
      fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, ec);
      made = candidate;
      return true;
    }
    if (ec) return false;
  }
  return false;
}

void remove_test_home() {
  std::error_code ec;
  if (!test_home.empty()) fs::remove_all(test_home, ec);
}

bool isolate_git_configuration() {
  if (!make_private_folder(test_home)) return false;
  std::atexit(remove_test_home);
  const fs::path config = test_home / "gitconfig";
  {
    std::ofstream out(config);
    // Without this git makes up "user@host" where it can, and a machine with
    // a resolvable host name would let a commit without an identity through.
    out << "[user]\n\tuseConfigOnly = true\n";
    if (!out) return false;
  }
  set_variable("HOME", test_home.string());
  set_variable("GIT_CONFIG_GLOBAL", config.string());
  set_variable("GIT_CONFIG_NOSYSTEM", "1");
  for (const char* name : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME",
                           "GIT_COMMITTER_EMAIL", "EMAIL", "GIT_DIR", "GIT_WORK_TREE",
                           "GIT_CEILING_DIRECTORIES"}) {
    unset_variable(name);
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
