#include "desktop/src/managed_runner/cli_login.h"

#include <gtest/gtest.h>

#include "desktop/src/managed_runner/cli_test_support.h"
#include "testing/support/temp_dir.h"
#include "util/async/runtime.h"

namespace korvel::managed_runner {
namespace {

using test::EventLog;
using test::write_script;

class CliLoginTest : public ::testing::Test {
 protected:
  // A stand-in for the user's installed tool on the search path: it prints
  // each argument, and fails when asked to pick a workspace it was not given.
  void install_tool(const std::string& tail = "exit 0\n") {
    write_script(tmp_ / "bin" / "korvel", "for a in \"$@\"; do echo \"arg:$a\"; done\n" + tail);
  }
  Status login(CliLoginArgs args) {
    const CliSearch search{{}, std::nullopt, (tmp_ / "bin").string()};
    return rt_.block_on(korvel_cli_login(events_.emitter(), search, std::move(args)));
  }

  korvel::testing::TempDir tmp_;
  async::Runtime rt_{2};
  EventLog events_;
};

TEST_F(CliLoginTest, TheToolRunsItsOwnBrowserlessLoginWithTheWorkspaceOnlyWhenGiven) {
  install_tool();
  const std::vector<std::string> base = {"arg:auth", "arg:login", "arg:--no-browser", "arg:--url",
                                         "arg:https://cloud.example"};
  struct Case {
    const char* name;
    std::optional<std::string> workspace;
    std::vector<std::string> extra;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, {}},
      {"empty", "", {}},
      {"given", "acme", {"arg:--workspace", "arg:acme"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog log;
    const CliSearch search{{}, std::nullopt, (tmp_ / "bin").string()};
    const Status s = rt_.block_on(korvel_cli_login(
        log.emitter(), search, CliLoginArgs{"DEV-CODE", "https://cloud.example", c.workspace}));
    ASSERT_TRUE(s.ok()) << s.error().full();
    auto expected = base;
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    // The probe's "--version" run sends nothing; only the login's lines arrive.
    EXPECT_EQ(log.lines("stdout"), expected);
  }
}

TEST_F(CliLoginTest, ARefusedLoginFailsWithItsExitStatusAndItsReasonInTheLog) {
  install_tool("echo 'expected a number' >&2\nexit 1\n");
  const Status s = login(CliLoginArgs{"DEV-CODE", "https://cloud.example", std::nullopt});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(), "installer exited with status 1 — see the install log for details");
  EXPECT_EQ(events_.lines("stderr"), std::vector<std::string>{"expected a number"});
}

TEST_F(CliLoginTest, WithoutAnInstalledToolNothingRuns) {
  const Status s = login(CliLoginArgs{"DEV-CODE", "https://cloud.example", "acme"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(), "The korvel CLI is not installed yet.");
  EXPECT_TRUE(events_.payloads().empty());
}

}  // namespace
}  // namespace korvel::managed_runner
