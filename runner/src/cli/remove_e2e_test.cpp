// `korvel remove` run as a program against the fake cloud program.
#include <gtest/gtest.h>

#include <fstream>

#include "cli/e2e_test_util.h"

namespace korvel::cli::e2e {
namespace remove_e2e_t {

using Json = nlohmann::json;

// Each test here builds its own host state, runs the program, then checks three things: the text
// and status it gave, the requests the fake cloud recorded, and the files left on disk.
class RemoveE2E : public CloudE2E {
 protected:
  // Two runners created in the cloud, each with its refresh-token file.
  void two_runners(bool with_token = true) {
    // Signing in comes first because it leaves the configuration that saved() reads, including the
    // cli section used on the next lines.
    std::string key = sign_in();
    auto c = saved();
    // Drops the token alone and keeps the rest of the section, which leads the program to its "No
    // CLI token configured" path.
    if (!with_token) c.cli->token.reset();
    for (const char* name : {"alpha", "beta"}) {
      Json made = cloud.control("POST", "/__fake/runners", {{"name", name}});
      config::RunnerConfig r;
      r.name = name;
      // The id is the one the cloud assigned, so the deletes sent later name runners it knows.
      r.runner_id = *util::Uuid::parse(made["runner_id"].get<std::string>());
      r.workspace.working_dir = dir / name;
      c.runner.push_back(r);
      std::filesystem::path rdir = config::runner_data_dir(paths, r.runner_id);
      // An extra folder beside the credentials file lets a test tell deleting that file from
      // deleting the whole runner folder.
      std::filesystem::create_directories(rdir / "history");
      std::ofstream(config::runner_credentials_path(rdir)) << "[runner]\n";
    }
    ASSERT_TRUE(config::save_config(paths, c).ok());
  }
  bool token_file(const config::RunnerConfig& r) {
    return std::filesystem::exists(
        config::runner_credentials_path(config::runner_data_dir(paths, r.runner_id)));
  }
};

TEST_F(RemoveE2E, WithoutAllListsTheRunnersAndChangesNothing) {
  two_runners();
  auto c = saved();
  // --local-only does not stand in for --all: the run is refused just the same.
  auto run = korvel({"remove", "--local-only"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "korvel remove: refusing to run without --all.\n\nThis command wipes EVERY runner on "
            "this host AND the dev-machine\ntoken. It is not reversible without re-authenticating "
            "from scratch.\n\nRunners that would be removed:\n  - alpha (" +
                c.runner[0].runner_id.to_string() + ")\n  - beta (" +
                c.runner[1].runner_id.to_string() +
                ")\n\nTo drop a single runner instead:  korvel runner remove <NAME>\nTo proceed "
                "with the full teardown: korvel remove --all\nError: --all is required\n");
  EXPECT_TRUE(std::filesystem::exists(config::config_toml_path(paths)));
  // The refusal comes before any network use, so the fake cloud has recorded nothing.
  EXPECT_TRUE(cloud.control("GET", "/__fake/requests").empty());

  // Same refusal with the configuration file gone: the listing is replaced by one line, still set
  // between the two blocks of text.
  std::filesystem::remove(config::config_toml_path(paths));
  auto bare = korvel({"remove"});
  EXPECT_NE(bare.err.find("\n(no local configuration found — nothing to remove)\n\n"),
            std::string::npos)
      << bare.err;
}

TEST_F(RemoveE2E, AllDeletesEveryRunnerRevokesTheTokenAndLeavesNoTokenBehind) {
  two_runners();
  // Read before the run, because the file is gone afterwards and the runner ids are still needed
  // to find paths and check requests.
  auto c = saved();
  // The first delete fails; the second is still sent, and the token revoked (401 counts).
  cloud.control("POST", "/__fake/faults",
                {{"endpoint", "runner_delete"}, {"fault", {{"status", 500}, {"body", "boom"}}}});
  cloud.control("POST", "/__fake/faults",
                {{"endpoint", "auth_revoke"}, {"fault", {{"status", 401}, {"body", ""}}}});
  auto run = korvel({"remove", "--all"});
  // The failed delete is reported but does not change the exit status, since the local teardown
  // went through.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("cloud delete failed for runner alpha: delete-runner failed: HTTP 500 "
                         "Internal Server Error: boom\n"),
            std::string::npos)
      << run.err;
  // Said once: the log line that would repeat it is not shown by default.
  std::size_t said = 0;
  for (std::size_t at = run.err.find("boom"); at != std::string::npos;
       at = run.err.find("boom", at + 1))
    ++said;
  EXPECT_EQ(said, 1u) << run.err;
  EXPECT_EQ(run.out,
            "local runner state removed.\nSome cloud cleanup failed; check the cloud UI for "
            "remaining runner/dev-machine records.\n");
  Json deletes = cloud.requests("runner_delete");
  ASSERT_EQ(deletes.size(), 2u);
  // Requests follow the order of the configuration, so index 0 is alpha, the failed one, and index
  // 1 is beta.
  EXPECT_EQ(deletes[1]["path"], "/api/v1/runners/" + c.runner[1].runner_id.to_string() + "/");
  EXPECT_EQ(deletes[1]["query"], "purge_local=false");
  Json revokes = cloud.requests("auth_revoke");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0]["body"], "{}");
  EXPECT_FALSE(std::filesystem::exists(config::config_toml_path(paths)));
  for (const auto& r : c.runner) {
    EXPECT_FALSE(token_file(r)) << r.name;
    // Only the credentials file is taken from a runner's folder; its history stays.
    EXPECT_TRUE(std::filesystem::exists(config::runner_data_dir(paths, r.runner_id) / "history"));
  }
}

TEST_F(RemoveE2E, AllSucceedsCleanly) {
  two_runners();
  auto run = korvel({"remove", "--all"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "local runner state removed.\nCloud runners deleted and dev-machine token revoked.\n");
  // What went well is said once, in the human lines, not in log lines between them.
  EXPECT_EQ(run.err.find(" INFO "), std::string::npos) << run.err;
  EXPECT_EQ(cloud.requests("runner_delete").size(), 2u);
}

// A success status counts only with the body the cloud sends (none, or a JSON
// object): a page from something in between deleted nothing.
TEST_F(RemoveE2E, ADeleteAnsweredWithSomethingElseThanTheCloudsReplyFails) {
  // The field deleted says whether the reply counts as a successful delete; both text checks below
  // are derived from it.
  struct Case {
    const char* name;
    std::string body;
    bool deleted;
  } cases[] = {
      {"a sign-in page", "<html>sign in to the network</html>", false},
      {"a JSON array", "[1]", false},
      {"a JSON object", "{\"deleted\": true}", true},
  };
  // The runners are made afresh for each case, because the run before removed the configuration
  // and the token files.
  for (const Case& c : cases) {
    two_runners();
    // Two times, one for each runner, so that beta does not get an ordinary reply after alpha's
    // odd one.
    cloud.control("POST", "/__fake/faults",
                  {{"endpoint", "runner_delete"},
                   {"times", 2},
                   {"fault", {{"status", 200}, {"body", c.body}}}});
    auto run = korvel({"remove", "--all"});
    EXPECT_EQ(run.status, 0) << c.name << "\n" << run.err;
    const std::string refused =
        "cloud delete failed for runner alpha: delete-runner failed: HTTP "
        "200 OK: the reply is not a JSON object: " +
        c.body + "\n";
    // Comparing two booleans checks both directions: the refusal must appear when the reply does
    // not count and must be absent when it does.
    EXPECT_EQ(run.err.find(refused) != std::string::npos, !c.deleted) << c.name << "\n" << run.err;
    EXPECT_EQ(run.out.find("Cloud runners deleted") != std::string::npos, c.deleted)
        << c.name << "\n"
        << run.out;
  }
}

TEST_F(RemoveE2E, LocalOnlyAndNoTokenMakeNoCloudCall) {
  struct Case {
    bool token;
    std::vector<std::string> args;
    std::string out;
  };
  // Two separate reasons for making no cloud call: the flag with a token present, and a full
  // teardown with no token. The summaries differ because only the second leaves the user to look
  // for remaining records.
  const Case cases[] = {
      {true,
       {"remove", "--all", "--local-only"},
       "local runner state removed.\nCloud cleanup was skipped because --local-only was passed.\n"},
      {false,
       {"remove", "--all"},
       "local runner state removed.\nCloud cleanup was skipped because no CLI token was "
       "configured.\nCheck the cloud UI for remaining runner/dev-machine records.\n"},
  };
  for (const auto& c : cases) {
    two_runners(c.token);
    auto before = saved();
    auto run = korvel(c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_TRUE(cloud.requests("runner_delete").empty());
    EXPECT_TRUE(cloud.requests("auth_revoke").empty());
    // Skipping the cloud does not skip the local part: the token files go in both cases.
    for (const auto& r : before.runner) EXPECT_FALSE(token_file(r)) << r.name;
  }
}

// Nobody signs in here, so the program starts without a configuration file and must still finish
// with success.
TEST_F(RemoveE2E, AllWithoutConfiguration) {
  auto run = korvel({"remove", "--all"});
  EXPECT_EQ(run.status, 0) << run.err;
  // rfind() with position 0 can match only at the start, so this is a prefix test; the rest of the
  // line holds a path and a system message.
  EXPECT_EQ(run.err.rfind("no local configuration found to deregister: reading config at ", 0), 0u)
      << run.err;
  // The exact text shows that no sentence about the cloud is added, neither that cleanup was
  // skipped nor that it succeeded.
  EXPECT_EQ(run.out, "local runner state removed.\n");
}

}  // namespace remove_e2e_t
}  // namespace korvel::cli::e2e
