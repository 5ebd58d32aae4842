// Commands run on a host whose configuration folder the user cannot write.
// The suite may run as root, which writes anywhere: the command runs as
// another user (setpriv) who owns the files but not the folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/e2e_test_util.h"
#include "testing/support/git_fixture.h"

namespace korvel::cli::e2e {
namespace readonly_e2e_t {

namespace fs = std::filesystem;

constexpr uid_t kOtherUid = 65534;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ReadOnlyFolderE2E : public CloudE2E {
 protected:
  void SetUp() override {
    CloudE2E::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the command as another user";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
    cloud.control("POST", "/__fake/workspaces", {{"slug", "acme"}, {"name", "Acme"}});
  }

  // Everything under the test folder belongs to the other user but the
  // configuration folder itself, which stays root's and 0755.
  void hand_over() {
    fs::create_directories(paths.config_dir);
    fs::create_directories(paths.data_dir);
    fs::create_directories(dir / "home");
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      (void)::lchown(e.path().c_str(), kOtherUid, kOtherUid);
    (void)::chown(paths.config_dir.c_str(), 0, 0);
    fs::permissions(paths.config_dir, fs::perms(0755));
    fs::permissions(dir.path(), fs::perms(0755));
  }

  test_util::Captured as_other_user(std::vector<std::string> args,
                                    const std::string* stdin_text = nullptr) {
    std::vector<std::string> argv{"/usr/bin/setpriv",
                                  "--reuid=" + std::to_string(kOtherUid),
                                  "--regid=" + std::to_string(kOtherUid),
                                  "--clear-groups",
                                  KORVEL_BINARY,
                                  "--config-dir",
                                  paths.config_dir.string(),
                                  "--data-dir",
                                  paths.data_dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"PATH=" + (dir / "bin").string() + ":/usr/bin:/bin",
                                 "KORVEL_SERVICE_BACKEND=direct", "HOME=" + (dir / "home").string(),
                                 "XDG_RUNTIME_DIR="};
    return test_util::run_program_binary(argv, env, stdin_text);
  }

  std::string config_path() { return config::config_toml_path(paths).string(); }
};

// The cloud is changed only once the write that must follow is known to work,
// whether the lock file is there (the temporary file is refused) or not (the
// lock file is refused); every refusal names the file.
TEST_F(ReadOnlyFolderE2E, NoCloudChangeBeforeTheWriteIsKnownToWork) {
  for (bool lock_file_exists : {true, false}) {
    SCOPED_TRACE(lock_file_exists ? "lock file present" : "no lock file");
    fs::remove_all(paths.config_dir);
    sign_in();
    if (lock_file_exists) korvel::testing::write_file(config::config_lock_path(paths), "");
    hand_over();
    std::string wanted = lock_file_exists
                             ? "writing " + config_path()
                             : "opening config lock " + config::config_lock_path(paths).string();

    auto logout = as_other_user({"auth", "logout"});
    EXPECT_EQ(logout.status, 1) << logout.err;
    EXPECT_TRUE(contains(logout.err, wanted)) << logout.err;
    EXPECT_TRUE(contains(logout.err, "Permission denied")) << logout.err;
    EXPECT_TRUE(cloud.requests("auth_revoke").empty());
    EXPECT_TRUE(saved().cli->token) << "the token is still there to revoke later";

    config::Config c = saved();
    auto login = as_other_user({"auth", "login", "--url", cloud.url(), "--no-browser"});
    EXPECT_EQ(login.status, 1) << login.err;
    EXPECT_TRUE(contains(login.err, wanted)) << login.err;
    EXPECT_TRUE(cloud.requests("device_start").empty());
    EXPECT_TRUE(cloud.requests("machine_token_exchange").empty());

    fs::path repo = dir / "repo";
    if (!fs::exists(repo)) {
      Status made = korvel::testing::init_repo(repo);
      ASSERT_TRUE(made.ok()) << made.error().full();
      hand_over();
    }
    auto workdir = as_other_user({"workdir", "add", "--name", "main", "--path", repo.string()});
    EXPECT_EQ(workdir.status, 1) << workdir.err;
    EXPECT_TRUE(contains(error_lines(workdir.err), wanted)) << workdir.err;
  }
}

// Removals delete the cloud runner (and revoke the machine's token) for good:
// with a folder the user cannot write, the cloud is left as it was.
TEST_F(ReadOnlyFolderE2E, RemovalsLeaveTheCloudAloneWhenTheLocalWriteCannotWork) {
  sign_in();
  config::Config c = saved();
  config::RunnerConfig r;
  r.name = "bot";
  r.runner_id = util::Uuid::new_v4();
  r.project_slug = "ENG";
  r.workspace.working_dir = dir / "work";
  c.runner.push_back(r);
  ASSERT_TRUE(config::save_config(paths, c).ok());
  korvel::testing::write_file(config::config_lock_path(paths), "");
  fs::create_directories(config::runner_data_dir(paths, r.runner_id));
  hand_over();
  const std::string wanted = "writing " + config_path();

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"runner", "remove", "bot", "--yes"},
        std::vector<std::string>{"remove", "--all"}}) {
    auto removed = as_other_user(args);
    EXPECT_EQ(removed.status, 1) << args[0] << ": " << removed.err;
    EXPECT_TRUE(contains(error_lines(removed.err), wanted)) << removed.err;
    EXPECT_TRUE(contains(removed.err, "Permission denied")) << removed.err;
  }
  EXPECT_TRUE(cloud.requests("runner_delete").empty());
  EXPECT_TRUE(cloud.requests("auth_revoke").empty());
  ASSERT_EQ(saved().runner.size(), 1u);
  EXPECT_TRUE(saved().cli->token);
}

// A configuration folder the user cannot enter is the problem to report, not
// the settings the file would have held.
TEST_F(ReadOnlyFolderE2E, AConfigFolderThatCannotBeReadIsReportedAsSuch) {
  sign_in();
  hand_over();
  fs::permissions(paths.config_dir, fs::perms(0700));  // root's alone
  auto got = as_other_user({"issue", "get", "ENG-1"});
  EXPECT_NE(got.status, 0);
  EXPECT_TRUE(contains(got.err, "config.toml does not load: reading config at " + config_path()))
      << got.err;
  EXPECT_TRUE(contains(got.err, "Permission denied")) << got.err;
  EXPECT_FALSE(contains(got.err, "no cloud URL configured")) << got.err;
}

// Likewise a data folder (or its runtime folder) the user cannot enter: the
// service's records and the daemon's channel are in it.
TEST_F(ReadOnlyFolderE2E, StatusNamesADataFolderThatCannotBeEntered) {
  sign_in();
  fs::create_directories(paths.runtime_dir);
  hand_over();
  for (const fs::path& folder : {paths.runtime_dir, paths.data_dir}) {
    SCOPED_TRACE(folder.string());
    (void)::chown(folder.c_str(), 0, 0);
    fs::permissions(folder, fs::perms(0700));  // root's alone
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status"}, std::vector<std::string>{"status", "--json"}}) {
      auto status = as_other_user(args);
      EXPECT_EQ(status.status, 1) << status.err;
      const std::string which = folder == paths.data_dir ? "data" : "runtime";
      EXPECT_EQ(error_lines(status.err),
                report_of({"cannot enter the " + which + " folder " + folder.string(),
                           "Permission denied (os error 13)"}));
    }
  }
}

}  // namespace readonly_e2e_t
}  // namespace korvel::cli::e2e
