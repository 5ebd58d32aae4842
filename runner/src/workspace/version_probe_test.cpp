#include "workspace/version_probe.h"

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"
#include "util/async/async.h"
#include "util/async/test_helpers.h"

namespace korvel::workspace {
namespace {
namespace version_probe_t {
namespace fs = std::filesystem;

TEST(ProbeBinaryVersion, StartsAndExitStatus) {
  korvel::testing::TempDir tmp;
  auto script = [&](const std::string& name, const std::string& body, bool executable) {
    fs::path p = tmp.path() / name;
    korvel::testing::write_file(p, "#!/bin/sh\n" + body + "\n");
    if (executable) fs::permissions(p, fs::perms::owner_all);
    return p;
  };
  struct Case {
    const char* name;
    fs::path program;
    bool usable;
  };
#ifdef _WIN32
  // Scripts are no programs to Windows: the Windows programs every test finds
  // on its search path stand in (git answers "--version"; the tests' sh peer
  // knows only "-c" and exits 2).
  const Case cases[] = {
      {"answers", "git", true},
      {"exits non-zero", "sh", false},
      {"not a program", script("plain.exe", "exit 0", false), false},
      {"not on the search path", "korvel-no-such-program-here", false},
  };
#else
  const Case cases[] = {
      // Answers "--version" only, as agents do.
      {"answers", script("agent", "[ \"$1\" = --version ] && echo 1.2.3", true), true},
      {"exits non-zero", script("broken", "echo nope >&2; exit 3", true), false},
      {"not executable", script("plain", "exit 0", false), false},
      {"not on the search path", "korvel-no-such-program-here", false},
      {"on the search path", "true", true},
  };
#endif
  async::Runtime rt{1};
  for (const auto& c : cases) {
    EXPECT_EQ(async::test::run(rt, probe_binary_version(c.program)), c.usable) << c.name;
  }
}

}  // namespace version_probe_t
}  // namespace
}  // namespace korvel::workspace
