// `korvel doctor` run as a program, with stand-in agent and git programs on
// PATH and the fake cloud program as the cloud.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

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
  auto run = korvel({"doctor"});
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

// A runner whose agent cannot hand a request on is told, in one line that is
// no blocker, that its approval policy decides none of its commands; the
// kinds the policy decides for get no such line.
TEST_F(DoctorE2E, SaysWhichRunnersTheApprovalPolicyDoesNotDecideFor) {
  runners({{"a", config::AgentKind::CursorAgent},
           {"b", config::AgentKind::OpenClaw},
           {"c", config::AgentKind::MuseCode},
           {"d", config::AgentKind::Grok},
           {"e", config::AgentKind::ClaudeCode}});
  for (const char* p : {"cursor-agent", "acpx", "openclaw", "muse", "grok", "claude"}) {
    program(p, "echo '1.0.0'");
  }
  auto run = korvel({"doctor", "--json"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  std::map<std::string, Json> approvals;
  const Json report = Json::parse(run.out);
  for (const Json& check : report["checks"]) {
    const std::string name = check["name"];
    if (name.rfind("approvals@", 0) == 0) approvals[name.substr(10)] = check;
  }
  ASSERT_EQ(approvals.size(), 3u) << run.out;
  const std::pair<const char*, const char*> expected[] = {
      {"a",
       "the approval policy decides none of cursor-agent's commands: it runs them unasked "
       "(--force)"},
      {"b",
       "the approval policy decides none of acpx's requests: acpx refuses every one "
       "(--deny-all), and none is asked of the cloud"},
      {"c", "the approval policy decides none of muse's commands: it runs them unasked (--yolo)"},
  };
  for (const auto& [runner, detail] : expected) {
    EXPECT_EQ(approvals[runner]["detail"], detail) << runner;
    EXPECT_EQ(approvals[runner]["ok"], false) << runner;
    EXPECT_EQ(approvals[runner]["blocker"], false) << runner;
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

// An agent's `--version` output is shown as its first line, cut short, and
// counts only when it names a version; a program that cannot run is named
// for what is wrong with it.
TEST_F(DoctorE2E, AnAgentsVersionOutputIsBoundedAndChecked) {
  const std::string flood_file = (dir / "flood").string();
  // 64 MiB without a line end, made once and sent by cat.
  { std::ofstream(flood_file) << std::string(64u << 20, 'x'); }
  struct Case {
    const char* name;
    std::string body;  // empty: a file that is not executable
    bool ok;
    std::string detail;
  } cases[] = {
      {"a version line", "echo; echo '  codex-cli 0.46.0  '; echo more", true,
       "codex-cli 0.46.0 (codex)"},
      {"a flood without a line end", "cat '" + flood_file + "'", false,
       "codex --version printed no version: \"" + std::string(64, 'x') + "…\""},
      {"no version in it", "echo 'usage: codex [options]'", false,
       "codex --version printed no version: \"usage: codex [options]\""},
      {"nothing at all", "true", false, "codex --version printed no version"},
      {"a long failure", "printf '%0300d\\n' 7 >&2; exit 2", false,
       "codex --version exited exit code: 2: " + std::string(64, '0') + "…"},
      {"killed by a signal, saying nothing", "kill -SEGV $$", false,
       "codex --version exited signal: 11"},
      {"not executable", "", false, (dir / "bin" / "codex").string() + " is not executable"},
  };
  for (const Case& c : cases) {
    program("codex", c.body.empty() ? "echo 1.0" : c.body);
    if (c.body.empty()) ::chmod((dir / "bin" / "codex").c_str(), 0644);
    auto run = korvel({"doctor", "--json"});
    ASSERT_LT(run.out.size(), 4096u) << c.name;
    Json checks = Json::parse(run.out)["checks"];
    EXPECT_EQ(checks[0]["ok"], c.ok) << c.name;
    EXPECT_EQ(checks[0]["detail"], c.detail) << c.name;
  }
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
