// `korvel update` against the fake cloud's release feed, run as a copy of the
// test build of korvel (which trusts the test signing key) in a folder of its
// own, so that the swap replaces that copy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli/e2e_test_util.h"
#include "testing/support/update_signing.h"

namespace korvel::cli::e2e {
namespace update_e2e_t {

namespace fs = std::filesystem;
using korvel::testing::read_file;
using korvel::testing::sign_release;
using korvel::testing::sign_release_of;

constexpr const char* kRunning = "0.1.23-rc.7";

class UpdateE2E : public CloudE2E {
 protected:
  void SetUp() override {
    CloudE2E::SetUp();
    fs::create_directories(dir / "inst");
    fs::copy_file(KORVEL_TESTKEY_BINARY, exe);
    original = read_file(exe);
    sign_in();
  }
  test_util::Captured update(std::vector<std::string> flags = {}) {
    std::vector<std::string> argv{exe.string(), "--config-dir",          paths.config_dir.string(),
                                  "--data-dir", paths.data_dir.string(), "update"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return test_util::run_program_binary(argv, {"PATH=/usr/bin:/bin"});
  }
  void publish(const std::string& version, const std::string& payload, const std::string& sig,
               bool tampered = false) {
    cloud.control(
        "POST", "/__fake/release",
        {{"version", version}, {"payload", payload}, {"signature", sig}, {"tampered", tampered}});
  }
  // A stand-in release: answers --version with `version`, and leaves a mark
  // whenever it runs at all.
  std::string release_script(const std::string& version, int exit_code = 0) {
    return "#!/bin/sh\necho ran >> \"" + (dir / "ran").string() + "\"\necho \"korvel " + version +
           "\"\nexit " + std::to_string(exit_code) + "\n";
  }
  std::vector<std::string> folder() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "inst"))
      names.push_back(e.path().filename().string());
    return names;
  }

  fs::path exe = dir / "inst" / "korvel";
  std::string original;
};

TEST_F(UpdateE2E, NothingNewer) {
  auto none = update();
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out,
            std::string("korvel is already on the latest version (v") + kRunning + ").\n");
  EXPECT_TRUE(fs::exists(paths.data_dir / ".update.lock"));
  // An older release is not newer.
  std::string old = release_script("0.1.22");
  publish("0.1.22", old, sign_release_of(old, "0.1.22"));
  EXPECT_EQ(update().out, none.out);
  EXPECT_EQ(read_file(exe), original);
}

TEST_F(UpdateE2E, CheckOnlyReports) {
  std::string payload = release_script("0.1.24");
  publish("0.1.24", payload, sign_release_of(payload, "0.1.24"));
  for (auto flags : {std::vector<std::string>{"--check"}, {"--check", "--restart"}}) {
    auto check = update(flags);
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, std::string("update available: v0.1.24 (running v") + kRunning +
                             "). run `korvel update --restart` to install and apply now, or "
                             "`korvel update` to install without restarting.\n");
  }
  EXPECT_EQ(read_file(exe), original);
  EXPECT_FALSE(fs::exists(dir / "ran"));
  EXPECT_FALSE(fs::exists(paths.data_dir / ".update.lock"));
}

TEST_F(UpdateE2E, InstallsTheSignedRelease) {
  std::string payload = release_script("0.1.24");
  publish("0.1.24", payload, sign_release_of(payload, "0.1.24"));
  auto installed = update();
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out,
            std::string("installed v0.1.24 (was v") + kRunning +
                ").\nrun `korvel restart` to apply now, or let the next reboot/service restart "
                "pick it up (the running daemon is still on v" +
                kRunning + ").\n");
  EXPECT_EQ(read_file(exe), payload);
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(folder(), std::vector<std::string>{"korvel"});
  // The update run the new program twice: before and after the swap.
  EXPECT_EQ(read_file(dir / "ran"), "ran\nran\n");
}

TEST_F(UpdateE2E, NeverRunsOrInstallsWhatFailsTheSignature) {
  std::string payload = release_script("0.1.24");
  std::string other_key_sig = [&] {
    korvel::testing::SignOptions o;
    // A key pair that is not the trusted one, with the trusted key's id.
    o.secret_key =
        "xbgU7YIQH+Y/a4yDGNArDAyYlv3J4KJlVEGUmTRF1BmhAdHqsDTSWjj3EbNLwA4CGwKM019IWqdZqMYfFdf85g==";
    return sign_release_of(payload, "0.1.24", o);
  }();
  struct Case {
    const char* name;
    std::string signature;
    bool tampered;
    std::string cause;
  } cases[] = {
      {"tampered download", sign_release_of(payload, "0.1.24"), true,
       "signature does not match the file"},
      // A validly signed build of another release cannot pass for the announced one.
      {"signed as another version", sign_release_of(payload, "0.1.23"), false,
       "the signature is for korvel 0.1.23 (" + std::string(korvel::testing::kReleaseTarget) +
           "), not for the announced 0.1.24 (" + std::string(korvel::testing::kReleaseTarget) +
           ")"},
      {"signed without naming a release", sign_release(payload), false,
       "the signature does not name the release it is for"},
      {"signed by another key", other_key_sig, false, "signature does not match the file"},
      {"no signature", "", false, "malformed signature file"},
  };
  for (const auto& c : cases) {
    publish("0.1.24", payload, c.signature, c.tampered);
    auto refused = update();
    EXPECT_EQ(refused.status, 1) << c.name;
    EXPECT_EQ(refused.out, "") << c.name;
    EXPECT_EQ(error_lines(refused.err),
              report_of({"the download of korvel 0.1.24 failed its signature check; nothing was "
                         "installed",
                         c.cause}))
        << c.name;
    EXPECT_EQ(read_file(exe), original) << c.name;
    EXPECT_FALSE(fs::exists(dir / "ran")) << c.name;
    EXPECT_EQ(folder(), std::vector<std::string>{"korvel"}) << c.name;
  }
}

TEST_F(UpdateE2E, AReleaseThatDoesNotStartLeavesTheOldOneInPlace) {
  struct Case {
    const char* name;
    std::string payload;
    const char* cause;
  } cases[] = {
      {"exits non-zero", release_script("0.1.24", 3), "`--version` ended with exit code 3"},
      {"another version", release_script("0.1.99"),
       "it reports \"korvel 0.1.99\" instead of version 0.1.24"},
      {"a version that only begins the same", release_script("0.1.240"),
       "it reports \"korvel 0.1.240\" instead of version 0.1.24"},
  };
  for (const auto& c : cases) {
    publish("0.1.24", c.payload, sign_release_of(c.payload, "0.1.24"));
    auto refused = update();
    EXPECT_EQ(refused.status, 1) << c.name;
    EXPECT_EQ(error_lines(refused.err),
              report_of({"downloading and installing the new korvel executable",
                         "the downloaded korvel does not start", c.cause}))
        << c.name;
    EXPECT_EQ(read_file(exe), original) << c.name;
    EXPECT_EQ(folder(), std::vector<std::string>{"korvel"}) << c.name;
  }
}

TEST_F(UpdateE2E, AReleaseThatFailsInPlaceIsSwappedBack) {
  // Starts once (beside the old executable), fails the second time (in place).
  std::string payload = "#!/bin/sh\nm=\"" + (dir / "ran").string() +
                        "\"\nif [ -f \"$m\" ]; then exit 1; fi\necho ran > \"$m\"\necho \"korvel "
                        "0.1.24\"\n";
  publish("0.1.24", payload, sign_release_of(payload, "0.1.24"));
  auto refused = update();
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(
      error_lines(refused.err),
      report_of({"downloading and installing the new korvel executable",
                 "the former executable was put back", "the new korvel does not start in place",
                 "`--version` ended with exit code 1"}));
  EXPECT_EQ(read_file(exe), original);
  EXPECT_EQ(folder(), std::vector<std::string>{"korvel"});
}

}  // namespace update_e2e_t
}  // namespace korvel::cli::e2e
