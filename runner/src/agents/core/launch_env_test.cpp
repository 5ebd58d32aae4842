#include "agents/core/launch_env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "testing/support/temp_dir.h"
#include "util/log.h"

namespace korvel::agent {
namespace {
namespace launch_env_t {

std::map<std::string, std::string> sets(const platform::Command& cmd) {
  std::map<std::string, std::string> out;
  for (const auto& e : cmd.env_edits()) {
    EXPECT_EQ(e.kind, platform::EnvEdit::Kind::kSet);
    out[e.name] = e.value;
  }
  return out;
}

EnvLookup fake(std::map<std::string, std::string> vars) {
  return [vars](const char* n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(LaunchEnv, EmptyEnvSetsNothing) {
  auto cmd = apply_agent_env("codex", {"app-server"}, std::filesystem::path("/w"), AgentLaunchEnv{},
                             fake({}));
  EXPECT_TRUE(cmd.env_edits().empty());
  EXPECT_EQ(cmd.arguments(), std::vector<std::string>{"app-server"});
  EXPECT_EQ(cmd.working_dir(), std::filesystem::path("/w"));
}

TEST(LaunchEnv, CaptureReadsDaemonDirsOnlyWithCodexHome) {
  config::CodexSection s;
  s.model_token_file = "/t";
  auto lookup = fake({{"KORVEL_CONFIG_DIR", "/c"}, {"KORVEL_DATA_DIR", "/d"}});
  auto env = capture_agent_launch_env(s, lookup);
  EXPECT_FALSE(env.config_dir);
  EXPECT_FALSE(env.data_dir);
  s.codex_home = "/h";
  env = capture_agent_launch_env(s, lookup);
  EXPECT_EQ(env.config_dir, std::filesystem::path("/c"));
  EXPECT_EQ(env.data_dir, std::filesystem::path("/d"));
}

// The daemon's folders reach the agent as the text they came as, whatever the
// system's own form of a path is.
TEST(LaunchEnv, DaemonDirsReachTheAgentAsTheirText) {
  for (const std::string folder : {"/home/zoë/.config/korvel", "/srv/日本/korvel"}) {
    config::CodexSection s;
    s.codex_home = "/h";
    const std::string data = folder + "/data";
    auto env = capture_agent_launch_env(
        s, fake({{"KORVEL_CONFIG_DIR", folder}, {"KORVEL_DATA_DIR", data}}));
    auto vars = sets(apply_agent_env("codex", {}, std::nullopt, env, fake({})));
    EXPECT_EQ(vars["KORVEL_AGENT_CONFIG_DIR"], folder);
    EXPECT_EQ(vars["KORVEL_CONFIG_DIR"], folder);
    EXPECT_EQ(vars["KORVEL_AGENT_DATA_DIR"], data);
    EXPECT_EQ(vars["KORVEL_DATA_DIR"], data);
  }
}

#ifdef _WIN32
constexpr const char* kPathSep = ";";
// A double quote cannot stand inside an entry of a Windows PATH.
constexpr const char* kBadPrefix = "/to\"ols";
#else
constexpr const char* kPathSep = ":";
constexpr const char* kBadPrefix = "/to:ols";
#endif

TEST(LaunchEnv, FullTable) {
  korvel::testing::TempDir dir;
  auto token = dir.path() / "token";
  std::ofstream(token) << "  secret\n";
  AgentLaunchEnv env{"/h", "/tools", "/c", "/d", token};
  auto vars = sets(apply_agent_env("codex", {}, std::nullopt, env, fake({{"PATH", "/a::/b"}})));
  std::map<std::string, std::string> want = {
      {"KORVEL_CODEX_HOME", "/h"},
      {"KORVEL_AGENT_PATH_PREPEND", "/tools"},
      {"KORVEL_AGENT_CONFIG_DIR", "/c"},
      {"KORVEL_AGENT_DATA_DIR", "/d"},
      {"KORVEL_MODEL_TOKEN_FILE", token.string()},
      {"CODEX_HOME", "/h"},
      {"KORVEL_CONFIG_DIR", "/c"},
      {"KORVEL_DATA_DIR", "/d"},
      {"PATH", std::string("/tools") + kPathSep + "/a::/b"},
      {"KORVEL_GATEWAY_TOKEN", "secret"},
  };
  EXPECT_EQ(vars, want);
}

TEST(LaunchEnv, VariablesAreSetInTheirOrderBeforeTheArguments) {
  korvel::testing::TempDir dir;
  auto token = dir.path() / "token";
  std::ofstream(token) << "t";
  AgentLaunchEnv env{"/h", "/tools", "/c", "/d", token};
  auto cmd = apply_agent_env("codex", {"app-server", "--x"}, std::nullopt, env, fake({}));
  std::vector<std::string> names;
  for (const auto& e : cmd.env_edits()) names.push_back(e.name);
  const std::vector<std::string> want = {
      "KORVEL_CODEX_HOME",     "KORVEL_AGENT_PATH_PREPEND", "KORVEL_AGENT_CONFIG_DIR",
      "KORVEL_AGENT_DATA_DIR", "KORVEL_MODEL_TOKEN_FILE",   "CODEX_HOME",
      "KORVEL_CONFIG_DIR",     "KORVEL_DATA_DIR",           "PATH",
      "KORVEL_GATEWAY_TOKEN"};
  EXPECT_EQ(names, want);
  EXPECT_EQ(cmd.arguments(), (std::vector<std::string>{"app-server", "--x"}));
  EXPECT_EQ(cmd.program(), "codex");
}

// A prefix that cannot be one PATH entry is reported, and the credential
// never reaches the log.
TEST(LaunchEnv, UnrepresentablePrefixWarnsWithoutTheSecret) {
  korvel::testing::TempDir dir;
  auto token = dir.path() / "token";
  std::ofstream(token) << "s3cr3t-value\n";
  util::log::CaptureSink logs;
  AgentLaunchEnv env{std::nullopt, kBadPrefix, std::nullopt, std::nullopt, token};
  auto vars = sets(apply_agent_env("codex", {}, std::nullopt, env, fake({{"PATH", "/a"}})));
  EXPECT_EQ(vars.count("PATH"), 0u);
  EXPECT_EQ(vars["KORVEL_AGENT_PATH_PREPEND"], kBadPrefix);
  EXPECT_EQ(vars["KORVEL_GATEWAY_TOKEN"], "s3cr3t-value");
  EXPECT_TRUE(logs.contains("cannot be put on PATH"));
  EXPECT_FALSE(logs.contains("s3cr3t"));
}

TEST(LaunchEnv, PathAndTokenEdges) {
  korvel::testing::TempDir dir;
  auto blank = dir.path() / "blank";
  std::ofstream(blank) << " \n\t";
  auto invalid = dir.path() / "invalid";
  std::ofstream(invalid) << "tok\xff";
  struct Case {
    AgentLaunchEnv env;
    std::map<std::string, std::string> daemon;
    std::optional<std::string> path;
    bool token;
  };
  const Case cases[] = {
      {{std::nullopt, "/tools", std::nullopt, std::nullopt, std::nullopt}, {}, "/tools", false},
      {{std::nullopt, "/tools", std::nullopt, std::nullopt, std::nullopt},
       {{"PATH", ""}},
       "/tools",
       false},
      {{std::nullopt, kBadPrefix, std::nullopt, std::nullopt, std::nullopt},
       {{"PATH", "/a"}},
       std::nullopt,
       false},
      {{std::nullopt, "/tools", std::nullopt, std::nullopt, std::nullopt},
       {{"PATH", "/a::/b:"}},
       std::string("/tools") + kPathSep + "/a::/b:",
       false},
      {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, blank}, {}, std::nullopt, false},
      {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, invalid}, {}, std::nullopt, false},
      {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, dir.path() / "missing"},
       {},
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    auto vars = sets(apply_agent_env("x", {}, std::nullopt, c.env, fake(c.daemon)));
    if (c.path) {
      EXPECT_EQ(vars["PATH"], *c.path);
    } else {
      EXPECT_EQ(vars.count("PATH"), 0u);
    }
    EXPECT_EQ(vars.count("KORVEL_GATEWAY_TOKEN") == 1, c.token);
    if (c.env.model_token_file) {
      EXPECT_EQ(vars.count("KORVEL_MODEL_TOKEN_FILE"), 1u);
    }
  }
}

#ifdef _WIN32
// The Windows PATH is split at ";" outside double quotes; an entry holding ";"
// goes back inside quotes, and any entry holding a quote cannot be joined.
TEST(LaunchEnv, WindowsPathEntriesAreSplitAndQuotedAgain) {
  struct Case {
    const char* prepend;
    std::optional<std::string> daemon_path;
    std::optional<std::string> joined;
  };
  const Case cases[] = {
      {"C:\\tools", "C:\\a;;\"C:\\b;c\"", "C:\\tools;C:\\a;;\"C:\\b;c\""},
      {"C:\\tools", std::nullopt, "C:\\tools"},
      {"C:\\tools", "", "C:\\tools"},
      {"C:\\tools", ";", "C:\\tools;;"},
      {"C:\\a:b", "C:\\x", "C:\\a:b;C:\\x"},  // ":" is no separator here
      {"C:\\t;u", "C:\\x", "\"C:\\t;u\";C:\\x"},
      {"C:\\\"t", "C:\\x", std::nullopt},
      // Quotes that only enclose part of an entry are dropped all the same.
      {"C:\\tools", "C:\\\"a b\"\\c", "C:\\tools;C:\\a b\\c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join_agent_path(c.prepend, c.daemon_path), c.joined) << c.prepend;
  }
}
#endif

}  // namespace launch_env_t
}  // namespace
}  // namespace korvel::agent
