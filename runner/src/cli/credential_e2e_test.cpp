// Every command that sends a credential of this host (the CLI or machine token,
// an enrollment token) run against a cloud URL in cleartext http to a host that
// is not loopback: none may let the secret leave. The URL "http://0.0.0.0:PORT"
// reaches the fake cloud on this machine, so a command that skipped the check
// would be seen delivering its header there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli/e2e_test_util.h"
#include "util/text.h"

namespace korvel::cli::e2e {
namespace credential_e2e_t {

using Json = nlohmann::json;
namespace fs = std::filesystem;

class CredentialE2E : public CloudE2E {
 protected:
  void SetUp() override {
    CloudE2E::SetUp();
    cloud.control("POST", "/__fake/workspaces", {{"slug", "acme"}, {"name", "Acme"}});
    cloud.control("POST", "/__fake/projects",
                  {{"workspace", "acme"}, {"identifier", "ENG"}, {"name", "Engineering"}});
    std::string port = cloud.url().substr(cloud.url().rfind(':') + 1);
    cleartext_url = "http://0.0.0.0:" + port;
    fs::path agent = dir / "bin" / "codex";
    korvel::testing::write_file(agent, "#!/bin/sh\necho 1.0\n");
    ::chmod(agent.c_str(), 0755);
  }

  // A host signed in to the cleartext URL with `token`, holding one runner.
  void configure(const std::string& token) {
    auto c = config::new_config(cleartext_url);
    c.cli.emplace();
    c.cli->token = token;
    c.cli->workspace_slug = "acme";
    c.daemon.dev_machine_id = util::Uuid::new_v4();
    config::RunnerConfig r;
    r.name = "bot";
    r.runner_id = util::Uuid::new_v4();
    r.workspace_slug = "acme";
    r.project_slug = "ENG";
    r.workspace.working_dir = dir / "w";
    c.runner.push_back(r);
    ASSERT_TRUE(config::save_config(paths, c).ok());
  }

  // The secrets any request that reached the cloud carried.
  std::vector<std::string> delivered_secrets() {
    std::vector<std::string> out;
    for (const auto& r : cloud.control("GET", "/__fake/requests")) {
      for (const auto& h : r["headers"]) {
        std::string name = util::ascii_lower(h[0].get<std::string>());
        if (name == "x-api-key" || name == "authorization") out.push_back(h[1]);
      }
      std::string body = r.value("body", "");
      if (body.find("secret") != std::string::npos) out.push_back(body);
    }
    cloud.control("DELETE", "/__fake/requests");
    return out;
  }

  std::string cleartext_url;
};

TEST_F(CredentialE2E, NoCommandSendsASecretOverCleartextToAnotherHost) {
  const std::string cli_token = "cli-secret";
  const std::string machine_token = "dm_machine-secret";
  std::string w = (dir / "w2").string();
  struct Case {
    std::vector<std::string> args;
    std::string token;  // [cli].token of the host
  };
  const std::vector<Case> cases = {
      {{"auth", "status"}, cli_token},
      {{"auth", "logout"}, cli_token},
      {{"auth", "login", "--url", cleartext_url, "--no-browser"}, ""},
      {{"workspace", "me"}, cli_token},
      {{"issue", "get", "ENG-1"}, cli_token},
      {{"ai", "hello"}, cli_token},
      {{"runner", "add", "--project", "ENG", "--name", "bot2", "--working-dir", w}, cli_token},
      {{"runner", "remove", "bot", "--yes"}, cli_token},
      {{"connect", "--url", cleartext_url, "--token", "enroll-secret", "--skip-service"}, ""},
      {{"__managed", "enroll", "--workspace", "acme", "--project", "WEB", "--working-dir", w,
        "--engine", "/e/engine", "--codex-home", "/e/home", "--path-prepend", "/e/bin",
        "--model-token-file", "/e/tok"},
       machine_token},
      {{"remove", "--all"}, machine_token},
  };
  for (const auto& c : cases) {
    std::string name = c.args[0] + " " + c.args[1];
    fs::remove_all(paths.config_dir);
    if (!c.token.empty()) configure(c.token);
    auto run = korvel(c.args);
    EXPECT_EQ(delivered_secrets(), std::vector<std::string>{}) << name << ": " << run.err;
    EXPECT_NE((run.out + run.err).find("https://"), std::string::npos)
        << name << ": the refusal says what to use instead\n"
        << run.out << run.err;
  }
}

}  // namespace credential_e2e_t
}  // namespace korvel::cli::e2e
