/*
 * Checks the login as its caller sees it, first with a shell script posing as the installed tool,
 * then with the real program against a fake cloud. A tool that is found is started twice, once for
 * its version and once for the login, and only the login's lines land in the event log. The
 * real-program fixture redirects the tool's folders before a login runs and puts the environment
 * back afterwards.
 */
#include "desktop/src/managed_runner/cli_login.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/src/managed_runner/cli_test_support.h"
#include "testing/fake_cloud/fake_cloud_process.h"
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
    // The loop prints one line for each argument, quoted so that spaces and empty values survive;
    // the tail then decides the exit status.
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
  // An absent and an empty workspace must look alike: five lines each, against seven when "acme"
  // adds the flag and its value.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, {}},
      {"empty", "", {}},
      {"given", "acme", {"arg:--workspace", "arg:acme"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log for each case keeps earlier lines out of the exact comparison; the shared
    // events_ would pile them up.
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
  // The version probe runs this script too and fails, yet the tool still counts as installed and
  // the login goes ahead. The probe's output is not logged, so the reason shows once.
  install_tool("echo 'expected a number' >&2\nexit 1\n");
  const Status s = login(CliLoginArgs{"DEV-CODE", "https://cloud.example", std::nullopt});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(), "installer exited with status 1 — see the install log for details");
  EXPECT_EQ(events_.lines("stderr"), std::vector<std::string>{"expected a number"});
}

TEST_F(CliLoginTest, WithoutAnInstalledToolNothingRuns) {
  // The bin folder was never created, so detection ends the login before anything is spawned.
  const Status s = login(CliLoginArgs{"DEV-CODE", "https://cloud.example", "acme"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(), "The korvel CLI is not installed yet.");
  EXPECT_TRUE(events_.payloads().empty());
}

// The real `korvel` as the user's installed tool, signing in to the fake
// cloud program; its configuration goes to a temporary folder.
class RealCliLoginTest : public CliLoginTest {
 protected:
  void SetUp() override {
    // A failed assertion here ends SetUp and skips the test body; TearDown still runs, with
    // nothing saved to restore.
    ASSERT_FALSE(cloud_.url().empty()) << "the fake cloud program did not start";
    set_env("KORVEL_CONFIG_DIR", (tmp_ / "cli-config").string());
    set_env("KORVEL_DATA_DIR", (tmp_ / "cli-data").string());
    cloud_.control("POST", "/__fake/device-login", {{"interval_secs", 1}});
    cloud_.control("POST", "/__fake/workspaces", {{"slug", "acme"}, {"name", "Acme"}});
  }
  void TearDown() override {
    // Entries are replayed oldest first, which gives back the original values as long as each name
    // is set once in a test.
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set_env(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before setenv, which may invalidate the pointer from getenv; an
    // empty optional marks a variable that was unset.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  Status real_login(std::optional<std::string> workspace) {
    // The user's installed tool, found on the search path (a copy shipped
    // beside the desktop is not the user's).
    const auto bin = tmp_ / "user-bin";
    std::filesystem::create_directories(bin);
    // Another login in the same test would find the link in place, and creating it again would
    // throw.
    if (!std::filesystem::exists(bin / "korvel"))
      std::filesystem::create_symlink(KORVEL_BINARY, bin / "korvel");
    const CliSearch search{{}, std::nullopt, bin.string()};
    return rt_.block_on(korvel_cli_login(events_.emitter(), search,
                                         CliLoginArgs{"unused", cloud_.url(), workspace}));
  }
  bool logged(const std::string& part) const {
    for (const auto& line : events_.lines("stdout")) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  korvel::testing::FakeCloudProcess cloud_{KORVEL_FAKE_CLOUD_PROGRAM};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(RealCliLoginTest, TheInstalledToolSignsInAndShowsItsCodeInTheLog) {
  const Status s = real_login("acme");
  ASSERT_TRUE(s.ok()) << s.error().full();
  // The code and the address to approve it at reach the front end live.
  EXPECT_TRUE(logged("First, copy your one-time code:"))
      << ::testing::PrintToString(events_.lines("stdout"));
  EXPECT_TRUE(logged("Logged in as dev@example.com."))
      << ::testing::PrintToString(events_.lines("stdout"));
  // The key in the redirected folder shows that the tool took its configuration folder from the
  // environment set in SetUp.
  EXPECT_NE(korvel::testing::read_file(tmp_ / "cli-config" / "config.toml").find("workspace_slug"),
            std::string::npos);
}

TEST_F(RealCliLoginTest, WithSeveralWorkspacesAndNoneGivenTheToolCannotAskAndFails) {
  // With "acme" from SetUp there are now several workspaces, and the tool's standard input is the
  // null device, so no answer can reach it.
  cloud_.control("POST", "/__fake/workspaces", {{"slug", "beta"}, {"name", "Beta"}});
  const Status s = real_login(std::nullopt);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(), "installer exited with status 1 — see the install log for details");
  bool told = false;
  for (const auto& line : events_.lines("stderr"))
    told |= line.find("expected a number") != std::string::npos;
  EXPECT_TRUE(told) << ::testing::PrintToString(events_.lines("stderr"));
}

}  // namespace
}  // namespace korvel::managed_runner
