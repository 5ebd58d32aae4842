// `korvel doctor` run as a program, with stand-in agent and git programs on
// PATH and the fake cloud program as the cloud.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "cli/e2e_test_util.h"

namespace korvel::cli::e2e {
namespace doctor_e2e_t {

using Json = nlohmann::json;

class DoctorE2E : public CloudE2E {
 protected:
  void SetUp() override {
    CloudE2E::SetUp();
    program("git", "echo 'git version 9.9.9'");
    program("codex",
            "if [ \"$1\" = account ]; then echo ' Logged in as dev '; else echo 'codex 1.2.3'; fi");
  }
  void program(const std::string& name, const std::string& body) {
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::path p = dir / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  void runners(std::vector<std::pair<std::string, config::AgentKind>> list) {
    auto c = config::new_config(cloud.url() + "//");
    for (auto& [name, kind] : list) {
      config::RunnerConfig r;
      r.name = name;
      r.runner_id = util::Uuid::new_v4();
      r.agent.kind = kind;
      r.workspace.working_dir = dir / name;
      c.runner.push_back(r);
    }
    ASSERT_TRUE(config::save_config(paths, c).ok());
  }
};

TEST_F(DoctorE2E, WithoutConfigurationChecksCodexAndGitOnly) {
  auto run = korvel({"doctor", "--runner", "anything"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "  ✓ codex          codex 1.2.3 (codex)\n"
            "  ✓ codex-auth     Logged in as dev\n"
            "  ✓ git            git version 9.9.9\n");
}

TEST_F(DoctorE2E, LabelsEveryRunnerAndFailsOnABlocker) {
  runners({{"a", config::AgentKind::Codex}, {"b", config::AgentKind::ClaudeCode}});
  auto run = korvel({"doctor"}, nullptr, {"IS_SANDBOX=1"});
  EXPECT_EQ(run.status, 2) << run.err;
  std::string health = cloud.url() + "/api/v1/runner/health/";
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < run.out.size();) {
    std::size_t end = run.out.find('\n', at);
    lines.push_back(run.out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 6u) << run.out;
  EXPECT_EQ(lines[0], "  ✓ codex@a        codex 1.2.3 (codex)");
  EXPECT_EQ(lines[1], "  ✓ codex-auth@a   Logged in as dev");
  EXPECT_EQ(lines[2].rfind("  ✗ claude@b       ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3],
            "  ✓ claude-auth@b  assumed ok (run `claude /login` if runs fail with auth errors)");
  EXPECT_EQ(lines[4], "  ✓ git            git version 9.9.9");
  EXPECT_EQ(lines[5], "  ✓ network        200 OK (" + health + ")");

  auto json = korvel({"doctor", "--json", "--runner", "a"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\n  \"checks\": [\n    {\n      \"name\": \"codex@a\",\n      \"ok\": true,\n      "
            "\"detail\": \"codex 1.2.3 (codex)\",\n      \"blocker\": true\n    },\n    {\n      "
            "\"name\": \"codex-auth@a\",\n      \"ok\": true,\n      \"detail\": \"Logged in as "
            "dev\",\n      \"blocker\": true\n    },\n    {\n      \"name\": \"git\",\n      "
            "\"ok\": true,\n      \"detail\": \"git version 9.9.9\",\n      \"blocker\": true\n    "
            "},\n    {\n      \"name\": \"network\",\n      \"ok\": true,\n      \"detail\": \"200 "
            "OK (" +
                health + ")\",\n      \"blocker\": false\n    }\n  ]\n}\n");
}

TEST_F(DoctorE2E, ClaudeCodeAsTheSuperuserIsABlocker) {
  runners({{"b", config::AgentKind::ClaudeCode}});
  program("claude", "echo '2.0.0 (Claude Code)'");
  auto run = korvel({"doctor", "--json"}, nullptr, {"IS_SANDBOX=0"});
  Json auth = Json::parse(run.out)["checks"][1];
  EXPECT_EQ(auth["name"], "claude-auth");
  if (::geteuid() == 0) {
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(auth["ok"], false);
    EXPECT_EQ(auth["blocker"], true);
    EXPECT_NE(auth["detail"].get<std::string>().find("IS_SANDBOX=1"), std::string::npos);
  } else {
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(auth["ok"], true);
  }
}

TEST_F(DoctorE2E, FailingProbesAndAnUnknownRunner) {
  runners({{"a", config::AgentKind::Codex}, {"b", config::AgentKind::Codex}});
  program("codex", "echo 'no auth' >&2; exit 3");
  cloud.control("POST", "/__fake/faults",
                {{"endpoint", "health"}, {"fault", {{"status", 500}, {"body", ""}}}});
  auto json = korvel({"doctor", "--json", "--runner", "b"});
  EXPECT_EQ(json.status, 2);
  Json checks = Json::parse(json.out)["checks"];
  ASSERT_EQ(checks.size(), 4u);
  EXPECT_EQ(checks[0]["detail"], "codex --version exited exit code: 3: no auth");
  EXPECT_EQ(checks[1]["detail"],
            "unable to confirm Codex auth; run `codex login` before starting the runner");
  EXPECT_EQ(checks[3]["ok"], true);
  EXPECT_EQ(checks[3]["detail"].get<std::string>().rfind("500 Internal Server Error (", 0), 0u);

  auto unknown = korvel({"doctor", "--runner", "x"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(error_lines(unknown.err), "Error: no runner named x in config; configured: [a, b]\n");
  EXPECT_EQ(unknown.out, "");
}

TEST_F(DoctorE2E, AProgramThatWaitsForInputDoesNotHoldTheDoctor) {
  program("codex",
          "if [ \"$1\" = account ]; then read line || exit 4; echo \"got $line\"; else echo c; fi");
  auto run = korvel({"doctor", "--json"});
  Json checks = Json::parse(run.out)["checks"];
  EXPECT_EQ(checks[1]["ok"], false) << "stdin is /dev/null: the read ends at once";
}

}  // namespace doctor_e2e_t
}  // namespace korvel::cli::e2e
