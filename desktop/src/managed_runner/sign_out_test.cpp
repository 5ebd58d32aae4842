/*
 * Checks what signing out deletes, what it leaves and which failure it reports, using a temporary
 * tree of small files and no real daemon. Tests build the tree by hand, run the coroutine to
 * completion through the fixture, and then compare what is on disk. The fixture's helper leaves
 * the clean-up unconfirmed, so the marker file is an expected result of those sign-outs. Runs
 * within one test share the same folders, which lets them check how one sign-out affects the next.
 */
#include "desktop/src/managed_runner/sign_out.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "desktop/src/managed_runner/device_identity.h"
#include "testing/support/temp_dir.h"
#include "util/async/runtime.h"

namespace korvel::managed_runner {
namespace {

// Creates missing parent folders first. A failed write is not reported, so it would only show up
// in a later comparison.
void touch(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// Every regular file under `root`, relative to it.
std::set<std::string> files_under(const std::filesystem::path& root) {
  // The recursive iterator does not descend into linked folders by default, so a file reachable
  // through a link is listed once, under its real path.
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    // is_regular_file follows links, so a link to a file needs the second test to be left out.
    if (e.is_regular_file() && !e.is_symlink()) {
      out.insert(std::filesystem::relative(e.path(), root).string());
    }
  }
  return out;
}

class SignOutTest : public ::testing::Test {
 protected:
  // `enrollment_cleaned_up` keeps its default of false here.
  Status sign_out(std::function<Status()> chat = {}) {
    return rt_.block_on(managed_sign_out(state_, folders_, std::move(chat)));
  }
  testing::TempDir tmp_;
  AppFolders folders_{tmp_ / "app", tmp_ / "res"};
  async::Runtime rt_{1};
  DaemonState state_;
};

TEST_F(SignOutTest, RemovesTheNamedFilesAndNothingElse) {
  const auto root = tmp_ / "app" / "managed";
  // The mix probes the limits of the removal. Names must match exactly, so config.toml.bak stays;
  // folders are searched one level below `korvel`, so korvel/acme/data/config.toml stays; a runner
  // folder loses its credentials.toml alone.
  for (const char* f :
       {"device-id", "runtime/model.token", "korvel/config.toml", "korvel/credentials.toml",
        "korvel/acme/config.toml", "korvel/acme/credentials.toml", "korvel/only-config/config.toml",
        "korvel/only-creds/credentials.toml", "korvel/data/config.toml.bak",
        "korvel/data/runtime/keep", "korvel/acme/data/config.toml",
        "korvel/acme/data/desktop-daemon.log", "korvel/plain-file", "codex-home/config.toml",
        "workdirs/acme/p/config.toml", "chat/acct/h.json", "elsewhere/config.toml",
        // Each runner's own token goes; what else its folder holds stays.
        "korvel/acme/data/runners/r1/credentials.toml",
        "korvel/acme/data/runners/r1/chat_turns.json",
        "korvel/acme/data/runners/r2/credentials.toml", "korvel/data/runners/r3/credentials.toml",
        "elsewhere/runners/r4/credentials.toml"}) {
    touch(root / f);
  }
  // Following this link would delete elsewhere/config.toml, which the expected set below still
  // contains.
  std::filesystem::create_directory_symlink(root / "elsewhere", root / "korvel" / "link");
  // A runner folder that is a link leads out of the tree: passed over.
  std::filesystem::create_directory_symlink(root / "elsewhere" / "runners" / "r4",
                                            root / "korvel" / "acme" / "data" / "runners" / "r4");

  ASSERT_TRUE(sign_out().ok());
  // Comparing whole sets catches a file wrongly removed as well as one wrongly left. The marker is
  // the one entry that the sign-out itself added.
  EXPECT_EQ(
      files_under(root),
      (std::set<std::string>{
          "device-id", "enrollment-cleanup-owed", "korvel/data/config.toml.bak",
          "korvel/data/runtime/keep", "korvel/acme/data/config.toml",
          "korvel/acme/data/desktop-daemon.log", "korvel/plain-file", "codex-home/config.toml",
          "workdirs/acme/p/config.toml", "chat/acct/h.json", "elsewhere/config.toml",
          "korvel/acme/data/runners/r1/chat_turns.json", "elsewhere/runners/r4/credentials.toml"}));
}

// With no managed tree at all, missing files and folders that cannot be opened count as nothing to
// remove.
TEST_F(SignOutTest, NeverProvisionedIsSuccess) { EXPECT_TRUE(sign_out().ok()); }

// Every sign-out keeps the enrolment's clean-up as owed to the cloud until a
// sign-out says the cloud confirmed it; the doctor's report says which.
TEST_F(SignOutTest, TheCloudCleanUpIsOwedUntilASignOutSaysItWasConfirmed) {
  const ManagedPaths paths = resolve_managed_paths(folders_);
  // Reads the state through the doctor's report, so the loop below checks that the report and the
  // marker on disk agree.
  const auto owed = [&] {
    auto report = managed_doctor(folders_);
    EXPECT_TRUE(report.ok());
    return report.ok() && report->enrollment_cleanup_owed;
  };
  EXPECT_FALSE(owed());
  struct Step {
    bool cleaned_up;
    // Each value is repeated to show that it is idempotent: a second unconfirmed run keeps the
    // marker, and a second confirmed run accepts that it is already gone. The last step shows that
    // the debt can return.
    bool owed_after;
  } steps[] = {{false, true}, {false, true}, {true, false}, {true, false}, {false, true}};
  for (const Step& step : steps) {
    ASSERT_TRUE(rt_.block_on(managed_sign_out(state_, folders_, {}, step.cleaned_up)).ok());
    EXPECT_EQ(std::filesystem::exists(enrollment_cleanup_marker(paths)), step.owed_after);
    EXPECT_EQ(owed(), step.owed_after);
  }
}

// The first sign-out meets both failures at once and the second only the chat's, which shows the
// precedence from both sides.
TEST_F(SignOutTest, AWorkspaceFileThatCannotGoEndsItAndOutranksTheChatFailure) {
  const auto root = tmp_ / "app" / "managed";
  touch(root / "runtime/model.token");
  // A non-empty folder where the file should be cannot be removed as a file.
  touch(root / "korvel/acme/credentials.toml/inside");
  bool chat_called = false;
  const Status out = sign_out([&] {
    chat_called = true;
    return Status(Err(Error("chat history requires a signed-in account")));
  });
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().full().starts_with(
      "removing " + (root / "korvel/acme/credentials.toml").string() + ": "))
      << out.error().full();
  // Chat history is cleared before the files are removed, so the callback has run even though its
  // error is not the one returned.
  EXPECT_TRUE(chat_called);
  // The model token goes before the workspace folders are walked, so the blocked file does not
  // save it.
  EXPECT_FALSE(std::filesystem::exists(root / "runtime/model.token"));

  // Without the blocked file the chat failure is the reply, after the removals.
  std::filesystem::remove_all(root / "korvel/acme");
  touch(root / "korvel/config.toml");
  // The callback fails first, yet config.toml must still go: a chat error is held back until the
  // removals are done.
  const Status chat = sign_out([] { return Status(Err(Error("removing chat history x: y"))); });
  ASSERT_FALSE(chat.ok());
  EXPECT_EQ(chat.error().full(), "removing chat history x: y");
  EXPECT_FALSE(std::filesystem::exists(root / "korvel/config.toml"));
}

}  // namespace
}  // namespace korvel::managed_runner
