/*
 * Exercises the installation end to end: real files in a temporary home, a fake cloud that serves
 * the installer, and scripts the shell really runs. The fixture builds an install context, blocks
 * on the command and records its events. Passing no home skips the copy and goes straight to the
 * download, while a home with a working source ends at the copy. Scripts leave marker files, so a
 * test can tell from the disk whether they ran.
 */
#include "desktop/src/managed_runner/cli_install.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "desktop/src/managed_runner/cli_test_support.h"
#include "testing/fake_cloud/fake_cloud.h"
#include "testing/support/same_text.h"
#include "testing/support/temp_dir.h"
#include "util/async/runtime.h"
#include "util/sanitizer.h"

namespace korvel::managed_runner {
namespace {

using namespace std::chrono_literals;
using korvel::testing::read_file;
using korvel::testing::write_file;
using test::EventLog;
using test::write_script;

// Repeats the text of kNextStep in cli_install.cpp, which is not exported; a change of wording
// there has to be made here too.
constexpr std::string_view kNextStepNotice =
    "Run `korvel auth login`, then `korvel runner add`, to connect your own agent.";

// Each test gets a fresh cloud, home and shipped tool. tmp_ must stay declared before source_ and
// home_, whose initializers use it.
class CliInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must succeed first, because serve builds its address from the running cloud's base URL.
    ASSERT_TRUE(cloud_.start().ok());
    write_script(source_, "echo 'korvel 0.1.23-rc.7'\n");
  }
  // The fake cloud's release download serves `script` (one byte changed when
  // tampered); the returned source pins the digest of the untouched script.
  InstallerSource serve(const std::string& script, bool tampered = false) {
    cloud_.set_release(korvel::testing::Release{"0.1.15", script, "", tampered});
    // The digest is taken from the script as passed in, so with tampered set the served bytes no
    // longer match it.
    return InstallerSource{cloud_.base_url() + "/api/v1/runner/releases/0.1.15/download/",
                           sha256_hex(script)};
  }
  // source_ is a working tool in every context, so the home and the state of the target decide
  // whether the copy succeeds.
  InstallContext context(InstallerSource installer, std::optional<std::string> home) {
    return InstallContext{source_, std::move(home), std::move(installer)};
  }
  Status install(InstallContext c) {
    return rt_.block_on(install_korvel_cli(events_.emitter(), std::move(c)));
  }
  std::filesystem::path target() const { return home_ / ".local" / "bin" / "korvel"; }
  std::filesystem::path staging() const {
    return home_ / ".local" / "bin" / ".korvel.korvel-install";
  }

  korvel::testing::TempDir tmp_;
  korvel::testing::FakeCloud cloud_;
  std::filesystem::path source_ = tmp_ / "res" / "bin" / "korvel";
  std::filesystem::path home_ = tmp_ / "home";
  async::Runtime rt_{2};
  EventLog events_;
};

// Starts with both an older tool and a leftover staging file in place. No installer is given, so
// success can only come from the copy.
TEST_F(CliInstallTest, TheShippedToolIsCopiedThroughAStagingFileOverAnOlderOne) {
  write_file(target(), "old korvel");
  write_file(staging(), "left from an earlier attempt");
  ASSERT_TRUE(install(context(InstallerSource{}, home_.string())).ok());

  EXPECT_TRUE(korvel::testing::same_text(read_file(target()), read_file(source_)));
  EXPECT_FALSE(std::filesystem::exists(staging()));
  // The copy has to carry over the execute permission, or the installed tool could not be started.
  const auto perms = std::filesystem::status(target()).permissions();
  EXPECT_NE(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
  EXPECT_EQ(events_.notices(),
            (std::vector<std::string>{
                "Installing the bundled korvel CLI into " + target().parent_path().string(),
                "Installed " + target().string(), std::string(kNextStepNotice)}));
}

// Each case has to stop before the first notice and before any folder is made, which is why the
// log stays empty and the home is still absent at the end.
TEST_F(CliInstallTest, TheCopyStepIsUnavailableWithoutASourceOrAHome) {
  struct Case {
    const char* name;
    std::filesystem::path source;
    std::optional<std::string> home;
  };
  const std::vector<Case> cases = {
      {"no HOME", source_, std::nullopt},
      {"empty HOME", source_, ""},
      {"no shipped tool", tmp_ / "nowhere" / "korvel", home_.string()},
      {"a folder as the shipped tool", tmp_ / "res" / "bin", home_.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A log per case, so that one case's events cannot be blamed on the next.
    EventLog log;
    const ShippedInstall r = install_shipped_cli(log.emitter(), c.source, c.home);
    EXPECT_EQ(r.outcome, ShippedInstall::Outcome::kUnavailable);
    EXPECT_TRUE(log.payloads().empty());
  }
  EXPECT_FALSE(std::filesystem::exists(home_));
}

// The copy to staging works and only the rename fails, which covers the removal of the staging
// file as well as the fallback.
TEST_F(CliInstallTest, ATargetThatCannotBeReplacedFailsTheCopyAndTheDownloadTakesOver) {
  // A non-empty folder where the tool belongs cannot be renamed over.
  write_file(target() / "keep", "x");
  const auto marker = tmp_ / "installer-ran";
  const InstallerSource installer = serve("echo from-installer\ntouch '" + marker.string() + "'\n");
  ASSERT_TRUE(install(context(installer, home_.string())).ok());

  EXPECT_FALSE(std::filesystem::exists(staging()));
  EXPECT_TRUE(std::filesystem::exists(marker));
  const auto notices = events_.notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0],
            "Installing the bundled korvel CLI into " + target().parent_path().string());
  // Only the start and end of the notice are compared, since the system's error text in between
  // varies.
  EXPECT_EQ(notices[1].rfind("bundled install failed (installing " + target().string() + ": ", 0),
            0u)
      << notices[1];
  EXPECT_TRUE(notices[1].ends_with("); downloading instead")) << notices[1];
  // The installer's own lines follow the notices, numbered from 0.
  const auto payloads = events_.payloads();
  // Two notices and one line of script output; touch prints nothing.
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[2], nlohmann::ordered_json::parse(
                             R"({"stream":"stdout","line":"from-installer","seq":0})"));
}

// The changed byte falls in the trailing comment, so the script would still create the marker if
// it were run. A missing marker therefore shows that it was not started.
TEST_F(CliInstallTest, ATamperedInstallerIsRefusedAndNeverRun) {
  const auto marker = tmp_ / "installer-ran";
  // The tampered copy differs in its last byte, after the line that runs.
  const std::string script = "touch '" + marker.string() + "'\n#\n";
  const InstallerSource installer = serve(script, /*tampered=*/true);
  const Status s = install(context(installer, std::nullopt));
  ASSERT_FALSE(s.ok());
  std::string tampered = script;
  tampered.back() = 'x';  // what the fake cloud serves
  const std::string expected =
      "installer checksum mismatch: expected " + installer.sha256 + ", got " + sha256_hex(tampered);
  EXPECT_EQ(s.error().full(), expected);
  // With no home the copy step is silent, which leaves the checksum error as the only notice.
  EXPECT_EQ(events_.notices(), std::vector<std::string>{expected});
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Each case gets one check further than the one before: the first stops at the digest, the second
// at the address, and the third sends its request and stops at the HTTP status.
TEST_F(CliInstallTest, TheDownloadIsRunOnlyFromAPinnedSecureSource) {
  const InstallerSource good = serve("exit 0\n");
  struct Case {
    const char* name;
    InstallerSource source;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"no digest pinned", {good.url, ""}, "no installer digest is pinned in this build"},
      {"cleartext to another host",
       {"http://example.com/korvel-installer.sh", good.sha256},
       "installer address refused: "},
      {"nothing served there",
       {cloud_.base_url() + "/api/v1/runner/releases/9.9/download/", good.sha256},
       "downloading the korvel installer: HTTP status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status s = install(context(c.source, std::nullopt));
    ASSERT_FALSE(s.ok());
    // Compares the prefix only, as the rest of some messages comes from other code.
    EXPECT_EQ(s.error().full().rfind(c.error_prefix, 0), 0u) << s.error().full();
  }
}

// The digest matches here, so the failure comes from the script itself: exit 3 has to reach the
// caller, and its error output the log.
TEST_F(CliInstallTest, TheInstallerScriptsExitStatusIsTheResult) {
  const Status s = install(context(serve("echo nope >&2\nexit 3\n"), std::nullopt));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(), "installer exited with status 3 — see the install log for details");
  EXPECT_EQ(events_.lines("stderr"), std::vector<std::string>{"nope"});
}

TEST_F(CliInstallTest, OneInstallationRunsAtATime) {
  const auto started = tmp_ / "started";
  const auto release = tmp_ / "release";
  // The script announces itself with one file and then waits for the other, so the test decides
  // how long the first installation lasts.
  const InstallerSource slow = serve("touch '" + started.string() + "'\nwhile [ ! -e '" +
                                     release.string() + "' ]; do sleep 0.05; done\n");
  // Spawned instead of blocked on, so this thread is free to make the competing calls.
  auto first = boost::asio::co_spawn(
      rt_.get_executor(), install_korvel_cli(events_.emitter(), context(slow, std::nullopt)),
      boost::asio::use_future);
  // Polls for up to 400 × 25 ms, or 10 seconds. Once the marker exists, the first call is sure to
  // hold the claim.
  for (int i = 0; i < 400 && !std::filesystem::exists(started); ++i) {
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(std::filesystem::exists(started));

  // The arguments would succeed through the copy if the claim were free. The second attempt checks
  // that the first refusal did not release a flag it never owned.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Status busy = install(context(InstallerSource{}, home_.string()));
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().full(),
              "Korvel is already setting up the korvel CLI — please wait for it to finish, then "
              "try again.");
  }
  EXPECT_FALSE(std::filesystem::exists(target())) << "a refused call changed something";

  write_file(release, "");
  // The claim is destroyed before the coroutine completes, so once get returns the next
  // installation can take the flag.
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(install(context(InstallerSource{}, home_.string())).ok());
  EXPECT_TRUE(std::filesystem::exists(target()));
}

// Links the two halves: the file written by the copy step must be the one detect_cli_install
// reports, with the version the real binary prints.
TEST_F(CliInstallTest, TheRealToolOnceInstalledIsWhatDetectionFindsAndProbes) {
#if KORVEL_SANITIZED
  // The sanitizer build of korvel can take longer than the probe's 2 s to
  // answer --version on a busy machine; the normal build runs this test.
  GTEST_SKIP() << "the sanitizer build of korvel is too slow for the version probe's limit";
#endif
  const auto installed = install_shipped_cli(events_.emitter(), KORVEL_BINARY, home_.string());
  ASSERT_EQ(installed.outcome, ShippedInstall::Outcome::kInstalled) << installed.text;
  EXPECT_EQ(installed.text, target().string());
  // The search path names a folder that was never created, so a korvel installed elsewhere on the
  // machine cannot be found through it.
  const CliInstallStatus found = rt_.block_on(
      detect_cli_install(CliSearch{{}, home_.string(), (tmp_ / "empty-path").string()}));
  EXPECT_EQ(found, (CliInstallStatus{true, target().string(), "korvel " KORVEL_VERSION}));
}

}  // namespace
}  // namespace korvel::managed_runner
