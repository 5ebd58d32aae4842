// The checks and writers behind `runner add` and `connect`: model and effort
// resolution, the working-directory rule, enrollment errors, the [cli]
// writers and the runner block.
#include <gtest/gtest.h>

#include <thread>

#include "cli/auth_command.h"
#include "cli/cli_settings.h"
#include "cli/process_test_util.h"
#include "cli/runner_block.h"
#include "cli/runner_checks.h"
#include "config/config_file.h"
#include "testing/support/git_fixture.h"
#include "testing/support/temp_dir.h"
#include "util/async/runtime.h"

namespace korvel::cli {
namespace {
namespace runner_setup_t {

using config::AgentKind;
namespace fs = std::filesystem;

// Runs resolve_model_and_effort and apply_agent_sections as a pair: the flags become sections, the
// sections go into a RunnerConfig, and the test reads that back. The Codex rows show the
// normalising: " o3 " is kept as "o3" and "HIGH" as "high", while the model "GPT-5.1" keeps its
// capitals.
TEST(ResolveModelAndEffort, KeepsOnlyWhatApplies) {
  struct Case {
    AgentKind kind;
    // The values as given on the command line; nullopt stands for a flag that was left out, which
    // differs from a blank one such as "  ".
    std::optional<std::string> model, effort;
    std::optional<std::string> kept_model, kept_effort;
    const char* warning;  // part of the warning, nullptr for none
  };
  const Case cases[] = {
      {AgentKind::Codex, "GPT-5.1", "HIGH", "GPT-5.1", "high", nullptr},
      {AgentKind::Codex, " o3 ", std::nullopt, "o3", std::nullopt, nullptr},
      {AgentKind::Codex, "o4-mini", std::nullopt, "o4-mini", std::nullopt, nullptr},
      {AgentKind::Codex, "gpt-", std::nullopt, std::nullopt, std::nullopt,
       "model \"gpt-\" is not applicable to the Codex agent"},
      {AgentKind::Codex, "codex", std::nullopt, std::nullopt, std::nullopt, "not applicable"},
      {AgentKind::Codex, std::nullopt, "high", std::nullopt, std::nullopt,
       "--reasoning-effort needs an applicable --model for the codex agent; ignoring it."},
      {AgentKind::Codex, "gpt-5", "max", "gpt-5", std::nullopt,
       "reasoning effort \"max\" is not a recognized Codex tier (expected one of low, medium, "
       "high, xhigh)"},
      {AgentKind::ClaudeCode, "claude-", std::nullopt, std::nullopt, std::nullopt,
       "not applicable to the Claude Code agent"},
      {AgentKind::ClaudeCode, "claude-sonnet", std::nullopt, "claude-sonnet", std::nullopt,
       nullptr},
      {AgentKind::Grok, "anything", "low", "anything", std::nullopt,
       "--reasoning-effort only applies to the codex agent, not Grok; ignoring it."},
      {AgentKind::MuseCode, "  ", std::nullopt, std::nullopt, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    AgentSections s;
    // The sections leave the lambda through the captured `s`; its own return value is a fixed 0.
    auto out = test_util::capture_output([&] {
      s = resolve_model_and_effort(c.kind, c.model, c.effort);
      return 0;
    });
    // A new config for each case, so a model or effort found below cannot come from an earlier
    // row.
    config::RunnerConfig r;
    apply_agent_sections(r, s);
    std::optional<std::string> model;
    switch (c.kind) {
      case AgentKind::Codex:
        model = r.codex.model_default;
        break;
      case AgentKind::ClaudeCode:
        model = r.claude_code.model_default;
        break;
      case AgentKind::Grok:
        model = r.grok.model_default;
        break;
      // Within this table only MuseCode gets here. A row for a further agent kind needs its own
      // case, or the model is read from the wrong section.
      default:
        model = r.muse_code.model_default;
        break;
    }
    std::string label = c.model.value_or("-") + "/" + c.effort.value_or("-");
    EXPECT_EQ(model, c.kept_model) << label;
    // Read from the Codex section whatever the agent: the Grok row passes "low" and must still
    // leave this empty.
    EXPECT_EQ(r.codex.effort_default, c.kept_effort) << label;
    if (c.warning) {
      EXPECT_NE(out.err.find(c.warning), std::string::npos) << label << ": " << out.err;
      // rfind with position 0 can match only at the very start, so this is a prefix test.
      EXPECT_EQ(out.err.rfind("⚠ ", 0), 0u) << out.err;  // no colour off a terminal
    } else {
      EXPECT_EQ(out.err, "") << label;
    }
    // Only the chosen agent's section carries a model.
    if (c.kind != AgentKind::Codex) {
      EXPECT_FALSE(r.codex.model_default) << label;
    }
  }
}

// One runner works in `a`, and each row offers another path. The start of the message tells the
// two refusals apart: the same folder, also when written "a/" or reached through the link, names
// the runner, while a folder inside or above it names --working-dir. The sibling `c` is accepted
// although it was never created.
TEST(WorkingDirOverlap, SameOrNestedIsRefused) {
  korvel::testing::TempDir dir;
  fs::create_directories(dir / "a" / "b");
#ifdef _WIN32
  // No links in this Windows build: "link" is the folder itself, in another case.
  const fs::path link = dir / "A";
#else
  // The link's text differs from `a`, so a comparison of path text alone would let it through.
  const fs::path link = dir / "link";
  fs::create_symlink(dir / "a", link);
#endif
  config::RunnerConfig r;
  r.name = "one";
  r.runner_id = util::Uuid::new_v4();
  r.workspace.working_dir = dir / "a";
  struct Case {
    fs::path path;
    const char* start;  // nullptr: accepted
  };
  const Case cases[] = {
      {dir / "a/", "runner one ("},   {link, "runner one ("}, {dir / "a" / "b", "--working-dir "},
      {dir.path(), "--working-dir "}, {dir / "c", nullptr},
  };
  for (const auto& c : cases) {
    Status s = check_working_dir_overlap({r}, c.path);
    if (!c.start) {
      EXPECT_TRUE(s.ok()) << c.path;
    } else {
      // ASSERT and not EXPECT, because the next line reads the error, which an accepted path does
      // not have.
      ASSERT_FALSE(s.ok()) << c.path;
      EXPECT_EQ(s.error().message().rfind(c.start, 0), 0u) << s.error().message();
    }
  }
}

// The token errors are recognised both in a JSON `error` field and as a bare body. A server error
// without a known code keeps its status and body in the text, and a timeout counts as a network
// error with "timeout: " put before its detail.
TEST(ClassifyEnrollmentError, Kinds) {
  using K = LegacyEnrollError::Kind;
  using T = cloud::TransportError;
  struct Case {
    T error;
    K kind;
    std::string display;
  };
  const Case cases[] = {
      {T::server(400, R"({"error":"enrollment_token_already_used"})"), K::TokenUsed,
       "enrollment token has already been used — generate a new one in the cloud UI"},
      {T::server(400, "invalid_or_expired_enrollment_token"), K::InvalidToken,
       "enrollment token is invalid or expired — generate a new one in the cloud UI"},
      {T::of(T::Kind::RunnerRevoked), K::RunnerRevoked, "this runner has been revoked cloud-side"},
      {T::server(502, "bad gateway"), K::Http, "cloud responded with HTTP 502: bad gateway"},
      {T::network("reset"), K::Network, "network error contacting cloud: reset"},
      {T::timeout("slow"), K::Network, "network error contacting cloud: timeout: slow"},
  };
  for (const auto& c : cases) {
    LegacyEnrollError e = classify_enrollment_error(c.error);
    EXPECT_EQ(e.kind, c.kind) << c.display;
    EXPECT_EQ(e.display(), c.display);
  }
}

// Gives each test its own configuration and data folders under a temporary directory. No
// config.toml exists until the test writes one, which the tests for a fresh host rely on.
class ConfigFiles : public ::testing::Test {
 protected:
  // Must stay declared before `paths`: members are initialised in declaration order, and `paths`
  // is built from it.
  korvel::testing::TempDir dir;
  config::Paths paths{dir / "cfg", dir / "data", dir / "data" / "runtime"};
  // Reads the file anew on each call, so assertions see what reached the disk. It takes the
  // result's value without checking it, so call it only once a valid configuration has been
  // written.
  config::Config load() { return *config::load_config(paths); }
};

// The steps build on one another: no file, the token write that creates it, the two settings added
// to it, a refused second cloud, and last the removal of the token.
TEST_F(ConfigFiles, CliWriters) {
  auto cleared = clear_cli_token(paths);  // nothing to do without the file
  ASSERT_TRUE(cleared.ok());
  EXPECT_FALSE(*cleared);
  auto absent = load_config_if_present(paths);
  ASSERT_TRUE(absent.ok());
  // Two layers: the Result is ok because a missing file is no error, and the optional inside is
  // empty because there was nothing to load.
  EXPECT_FALSE(*absent);
  EXPECT_FALSE(cli_token(*absent));
  EXPECT_EQ(write_workspace_binding(paths, "acme").error().message(),
            "no config.toml — `korvel auth login` must write the CLI token before the workspace "
            "binding");

  // This call also writes: the file that was missing above now holds the cloud address and the
  // token.
  ASSERT_TRUE(check_cli_cloud_binding(paths, "https://c.example", "tok").ok());
  config::Config fresh = load();
  EXPECT_EQ(fresh.version, 2u);
  EXPECT_EQ(fresh.daemon.cloud_url, "https://c.example");
  EXPECT_EQ(fresh.cli->token, "tok");

  ASSERT_TRUE(write_workspace_binding(paths, "acme").ok());
  ASSERT_TRUE(set_default_project(paths, "ENG").ok());
  // Differs from the stored address only by the trailing slash and is still refused as another
  // cloud.
  auto other = check_cli_cloud_binding(paths, "https://c.example/", "x");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(),
            "this host is already enrolled with cloud https://c.example — refusing to overwrite "
            "[cli] for a different cloud https://c.example/");
  auto saved = clear_cli_token(paths);
  ASSERT_TRUE(saved.ok());
  ASSERT_TRUE(*saved);
  EXPECT_FALSE(cli_token(*saved));
  // Loaded again to check the file itself and not just the returned copy. Only the token is gone;
  // the workspace and project survive.
  config::Config c = load();
  EXPECT_FALSE(c.cli->token);
  EXPECT_EQ(c.cli->workspace_slug, "acme");
  EXPECT_EQ(c.cli->default_project, "ENG");
}

TEST_F(ConfigFiles, DevMachineIdentityAndLoginWrite) {
  ASSERT_TRUE(config::save_config(paths, config::new_config("https://c.example")).ok());
  auto first = persist_dev_machine_id(paths);
  ASSERT_TRUE(first.ok());
  // In the text form of a UUID, index 14 is the version digit: 8 digits, a dash, 4 digits and a
  // dash come before it. '4' means a random one.
  EXPECT_EQ(first->to_string()[14], '4');
  EXPECT_EQ(*persist_dev_machine_id(paths), *first);

  // The login's one write refuses a token issued for another identity.
  auto other = store_cli_login(paths, "https://c.example", "dm_x", "acme", util::Uuid::new_v4());
  ASSERT_FALSE(other.ok());
  // The refused login leaves no [cli] section at all, so no part of it was written.
  EXPECT_FALSE(load().cli);
  ASSERT_TRUE(store_cli_login(paths, "https://c.example", "dm_x", "acme", *first).ok());
  EXPECT_EQ(load().cli->token, "dm_x");
}

// Both threads update different fields of the same file. If a writer loaded "w18", the other saved
// "w19" and the first then saved its stale copy, the last binding would be lost and the final
// check would fail.
TEST_F(ConfigFiles, ConcurrentWritersLoseNothing) {
  // The file must exist before the threads start, since write_workspace_binding refuses to work
  // without one.
  ASSERT_TRUE(config::save_config(paths, config::new_config("https://c.example")).ok());
  std::thread a([&] {
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(set_default_project(paths, "P" + std::to_string(i)).ok());
  });
  std::thread b([&] {
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(write_workspace_binding(paths, "w" + std::to_string(i)).ok());
  });
  a.join();
  b.join();
  config::Config c = load();
  EXPECT_EQ(c.cli->default_project, "P19");
  EXPECT_EQ(c.cli->workspace_slug, "w19");
}

TEST(TokenKind, MachineTokenPredicates) {
  struct Case {
    std::optional<std::string> token;
    bool dev_machine_id;
    bool identity;
    // Not simply the opposite of `identity`: with "dm_abc" but no machine id there is no identity,
    // yet no runner credentials are needed either. The identity takes both the id and the token,
    // while here the token's "dm_" prefix decides.
    bool needs_credentials;
  };
  const Case cases[] = {
      {"dm_abc", true, true, false}, {"dm_", true, true, false}, {"dm_abc", false, false, false},
      {"ut_abc", true, false, true}, {"d", true, false, true},   {std::nullopt, true, false, true},
  };
  for (const auto& c : cases) {
    config::Config cfg = config::new_config("https://c.example");
    if (c.dev_machine_id) cfg.daemon.dev_machine_id = util::Uuid::new_v4();
    if (c.token) cfg.cli = config::CliSection{c.token, std::nullopt, std::nullopt};
    EXPECT_EQ(has_dev_machine_identity(cfg), c.identity) << c.token.value_or("-");
    EXPECT_EQ(needs_runner_credentials(false, cfg), c.needs_credentials) << c.token.value_or("-");
    // A true first argument settles the answer for every row, whatever the token.
    EXPECT_FALSE(needs_runner_credentials(true, cfg));
  }
}

TEST(PoolName, FromTheRunnerName) {
  std::vector<config::WorkdirConfig> existing(2);
  existing[0].name = "build-bot";
  existing[1].name = "build-bot-2";
  // The dot becomes a dash, which gives "build-bot"; that name and "build-bot-2" are taken, so the
  // count goes on to 3.
  EXPECT_EQ(pool_name_for("build.bot", existing), "build-bot-3");
  EXPECT_EQ(pool_name_for("build.bot", {}), "build-bot");
  // Nothing is left once the dashes and dots are stripped, so the fallback name is used.
  EXPECT_EQ(pool_name_for("..--", {}), "pool");
  EXPECT_EQ(pool_name_for("-a_b-", {}), "a_b");
}

class RunnerBlock : public ConfigFiles {
 protected:
  // Each call makes a new runner id. Pass a blank `refresh` for a cloud reply that brings no
  // credentials of the runner's own.
  cloud::EnrollResponse reply(std::string name, std::string refresh = "rt_1") {
    cloud::EnrollResponse r;
    r.runner_id = util::Uuid::new_v4();
    r.runner_name = std::move(name);
    r.refresh_token = std::move(refresh);
    r.refresh_token_generation = 3;
    r.workspace_slug = "acme";
    r.project_identifier = "ENG";
    return r;
  }
  static NewRunner make(cloud::EnrollResponse r, std::string url,
                        std::optional<fs::path> working_dir = std::nullopt) {
    NewRunner n;
    n.reply = std::move(r);
    n.cloud_url = std::move(url);
    n.working_dir = std::move(working_dir);
    return n;
  }
  // Blocks until the coroutine is done, so a test can read the configuration straight afterwards.
  Result<AddedRunner> add(NewRunner n) {
    return rt.block_on(add_runner_block(paths, std::move(n)));
  }
  async::Runtime rt{2};
};

// First a runner joins a clone where an older one already works: a pool is created and both end up
// in it. Then the cases run against the configuration this left behind.
TEST_F(RunnerBlock, CredentialsAndBindings) {
  fs::path repo = dir / "repo";
  ASSERT_TRUE(korvel::testing::make_repo(repo).ok());
  // A legacy runner already working in the clone, without a pool.
  config::Config c = config::new_config("https://c.example");
  config::RunnerConfig legacy;
  legacy.name = "old";
  legacy.runner_id = util::Uuid::new_v4();
  legacy.project_slug = "ENG";
  legacy.workspace.working_dir = repo;
  c.runner.push_back(legacy);
  ASSERT_TRUE(config::save_config(paths, c).ok());

  NewRunner pooled = make(reply("new.one"), "https://c.example", repo);
  auto added = add(pooled);
  ASSERT_TRUE(added.ok()) << added.error().full();
  EXPECT_FALSE(added->first_runner);
  const auto* automatic = std::get_if<pool::Automatic>(&added->binding);
  ASSERT_TRUE(automatic);
  EXPECT_EQ(automatic->workdir, "new-one");
  EXPECT_TRUE(automatic->created);
  EXPECT_EQ(automatic->rebound, std::vector<std::string>{"old"});
  config::Config saved = load();
  // Index 0 is the older runner, so this shows that its new binding was saved and not merely
  // reported.
  EXPECT_EQ(saved.runner[0].workdir, "new-one");
  EXPECT_TRUE(fs::exists(
      config::runner_credentials_path(config::runner_data_dir(paths, added->runner.runner_id))));

  struct Case {
    const char* name;
    NewRunner runner;
    const char* error;  // nullptr: added
  };
  NewRunner other_cloud = make(reply("x"), "https://other.example");
  NewRunner named_missing = make(reply("y"), "https://c.example", dir / "y");
  named_missing.binding = binding::Named{"nope"};
  // A refresh token of blanks counts as none.
  NewRunner no_credential = make(reply("z", "  "), "https://c.example", dir / "z");
  // Has to stay the last case: it stores a machine token in the configuration, and the "no
  // credential" case expects none there.
  NewRunner machine_token = make(reply("m", ""), "https://c.example", dir / "m");
  machine_token.reply.machine_token = "dm_machine";
  const Case cases[] = {
      {"another cloud", other_cloud,
       "persisting [[runner]] block under config lock: this host is enrolled with cloud "
       "https://c.example — refusing to add a runner pointing at https://other.example"},
      {"missing work dir", named_missing,
       "persisting [[runner]] block under config lock: no work dir named nope; add it first with "
       "`korvel workdir add --name nope --path <repo>`"},
      {"no credential", no_credential,
       "cloud did not return per-runner credentials and no dev-machine token is configured"},
      {"machine token", machine_token, nullptr},
  };
  for (const auto& cs : cases) {
    auto r = add(cs.runner);
    if (!cs.error) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(r.ok()) << cs.name << ": " << r.error().full();
    } else {
      ASSERT_FALSE(r.ok()) << cs.name;
      EXPECT_EQ(r.error().full(), cs.error) << cs.name;
    }
  }
  EXPECT_EQ(load().cli->token, "dm_machine");
}

// No configuration is saved beforehand, so the add itself has to create it. Without a working
// directory the runner joins no pool and gets a "workspace" folder inside its own data directory.
TEST_F(RunnerBlock, AFreshHostGetsAFreshConfiguration) {
  NewRunner first = make(reply("first"), "https://c.example");
  auto added = add(first);
  ASSERT_TRUE(added.ok()) << added.error().full();
  EXPECT_TRUE(added->first_runner);
  EXPECT_TRUE(std::holds_alternative<pool::NotPooled>(added->binding));
  config::Config c = load();
  EXPECT_EQ(c.daemon.cloud_url, "https://c.example");
  EXPECT_EQ(c.runner.at(0).workspace.working_dir,
            config::runner_data_dir(paths, c.runner[0].runner_id) / "workspace");
}

}  // namespace runner_setup_t
}  // namespace
}  // namespace korvel::cli
