// The hidden `korvel connect` run as a program against the fake cloud program.
#include <gtest/gtest.h>

#include "cli/e2e_test_util.h"
#include "config/credentials.h"

namespace korvel::cli::e2e {
namespace connect_e2e_t {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Has to match the text in `run_connect` byte for byte, final newline included.
constexpr const char* kDeprecation =
    "Warning: `korvel connect` is deprecated and hidden from normal help. For new runners, run "
    "`korvel auth login --url <URL>` and then `korvel runner add --project <PROJECT>`. This "
    "command remains only for existing one-time enrollment or revive tokens.\n";

class ConnectE2E : public CloudE2E {
 protected:
  // Has the fake cloud issue a token for the runner described by `runner`. Each call gives a token
  // for one use; passing the same `runner_id` again is what makes a later enrollment count as the
  // same runner.
  std::string token_for(const Json& runner) {
    return cloud.control("POST", "/__fake/enrollment-tokens", {{"runner", runner}})["token"];
  }
};

// Enrolls twice with the same runner id. The first run meets no config and creates everything, the
// second finds the id in config.toml and may change nothing but the credentials.
TEST_F(ConnectE2E, EnrollsOnAFreshHostThenRotatesOnReEnrollment) {
  const std::string id = "6f1d3c2b-8a4e-4f5d-9c7b-1a2b3c4d5e6f";
  Json runner{{"name", "legacy"},
              {"workspace_slug", "acme"},
              {"project_identifier", "ENG"},
              {"runner_id", id}};
  auto out = korvel({"connect", "--url", cloud.url(), "--token", token_for(runner), "--host-label",
                     "lab", "--skip-service"});
  ASSERT_EQ(out.status, 0) << out.err;
  // `rfind` with position 0 can match only at the start, so this is a prefix test and leaves room
  // for further output on stderr.
  EXPECT_EQ(out.err.rfind(kDeprecation, 0), 0u) << out.err;
  EXPECT_EQ(out.out, "Enrolled runner legacy (" + id +
                         ") (host_label=lab).\nWorkspace: acme; protocol v4.\n\nSkipping service "
                         "install (--skip-service).\n");
  Json enroll = cloud.requests("enroll");
  ASSERT_EQ(enroll.size(), 1u);
  // Exactly two fields may be sent, and `host_label` is one of them; a new field in the request
  // breaks this check on purpose.
  EXPECT_EQ(Json::parse(enroll[0]["body"].get<std::string>()).size(), 2u);
  EXPECT_EQ(Json::parse(enroll[0]["body"].get<std::string>())["host_label"], "lab");

  config::Config c = saved();
  EXPECT_EQ(c.daemon.cloud_url, cloud.url());
  // `connect` creates a config without a CLI section, since it enrolls a runner and signs nobody
  // in.
  EXPECT_FALSE(c.cli);
  ASSERT_EQ(c.runner.size(), 1u);
  EXPECT_EQ(c.runner[0].project_slug, "ENG");
  fs::path runner_dir = config::runner_data_dir(paths, c.runner[0].runner_id);
  // No `--working-dir` was given, so the fallback in `new_block` applies.
  EXPECT_EQ(c.runner[0].workspace.working_dir, runner_dir / "workspace");
  EXPECT_TRUE(fs::exists(config::runner_credentials_path(runner_dir)));
  auto creds = config::load_credentials(paths);
  ASSERT_TRUE(creds.ok()) << creds.error().full();
  EXPECT_EQ(creds->connection_id.to_string(), id);
  // `run_connect` fills in id, name and time of issue only, so the secret is read back empty.
  EXPECT_EQ(creds->connection_secret, "");

  std::string first_credentials =
      korvel::testing::read_file(config::runner_credentials_path(runner_dir));
  // A fresh token is needed because the first one is spent. `--skip-service` is left out as well,
  // though the re-enrollment path restarts the service without looking at that flag.
  auto again = korvel({"connect", "--url", cloud.url(), "--token", token_for(runner)});
  ASSERT_EQ(again.status, 0) << again.err;
  // The service was never installed (--skip-service): the reload installs it
  // and the daemon comes up with the rotated credentials.
  EXPECT_EQ(again.out, "Re-enrolled runner legacy (" + id +
                           ") — local config left as-is, refresh token rotated.\n"
                           "Restarting service to pick up the new credentials…\n"
                           "installed korvel service (direct backend, no user service manager)\n"
                           "Service restarted (legacy — connected to " +
                           cloud.url() + ").\n");
  // The whole config is compared, so a duplicate block or a changed setting would show up here.
  // The credentials file, in contrast, has to differ.
  EXPECT_EQ(saved(), c);
  EXPECT_NE(korvel::testing::read_file(config::runner_credentials_path(runner_dir)),
            first_credentials);
}

// One good enrollment sets the scene: it stores the cloud URL, a runner that owns the directory
// `w`, and a token that is now spent. Each refusal below depends on one of these or on the URL
// check, and none may add a runner.
TEST_F(ConnectE2E, Refusals) {
  Json runner{{"name", "legacy"}, {"workspace_slug", "acme"}, {"project_identifier", "ENG"}};
  std::string used = token_for(runner);
  ASSERT_EQ(korvel({"connect", "--url", cloud.url(), "--token", used, "--skip-service",
                    "--working-dir", (dir / "w").string()})
                .status,
            0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  // The first two cases fail before the cloud is contacted, so their token can be the made-up "t".
  // The third passes the local checks and gets its error from the server, wrapped in the context
  // line "cloud enrollment failed". It gives no `--working-dir`, which keeps the overlap check out
  // of the way.
  const Case cases[] = {
      {"cleartext to another host",
       {"--url", "http://cloud.example.invalid", "--token", "t"},
       report_of({"refusing to enroll over cleartext http:// to non-localhost "
                  "(cloud.example.invalid); use https://"})},
      {"another cloud, even by a slash",
       {"--url", cloud.url() + "/", "--token", "t"},
       report_of({"this machine is already enrolled with cloud " + cloud.url() +
                  " — refusing to add a runner pointing at " + cloud.url() +
                  "/. Run `korvel remove` first if you want to re-enroll against a different "
                  "cloud."})},
      {"a used token",
       {"--url", cloud.url(), "--token", used},
       report_of({"cloud enrollment failed",
                  "server: HTTP 400: {\"error\":\"enrollment_token_already_used\"}"})},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"connect"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto out = korvel(args);
    // The case name is printed on failure, since all cases share these three checks.
    EXPECT_EQ(out.status, 1) << c.name;
    EXPECT_EQ(out.err.rfind(kDeprecation, 0), 0u) << c.name;
    EXPECT_EQ(error_lines(out.err), c.error) << c.name;
  }
  // The token is fresh and the URL is right, so only the directory can be refused: `w/inner` lies
  // inside `w`, which the first runner uses. Only the start of the message is compared.
  auto shared = korvel({"connect", "--url", cloud.url(), "--token", token_for(runner),
                        "--working-dir", (dir / "w" / "inner").string()});
  EXPECT_EQ(shared.status, 1);
  EXPECT_TRUE(error_lines(shared.err)
                  .starts_with("Error: --working-dir " + (dir / "w" / "inner").string() +
                               " is nested with runner legacy's working_dir"))
      << shared.err;
  // Still the single runner from the set-up: no refused run left a block behind.
  EXPECT_EQ(saved().runner.size(), 1u);
}

}  // namespace connect_e2e_t
}  // namespace korvel::cli::e2e
