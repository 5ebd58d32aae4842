// The exact text of config.toml, checked against golden files, and read back.
#include "config/render_config.h"

#include <gtest/gtest.h>

#include <limits>

#include "config/config_file.h"
#include "config/config_toml.h"
#include "testing/support/temp_dir.h"
#include "testing/support/windows_skip.h"

namespace korvel::config {
namespace render_config_test {

// Callers compare the whole text with these files, so a change in key order, spacing or quoting
// shows up as a failure.
std::string golden(const std::string& name) {
  return korvel::testing::read_file(std::filesystem::path(KORVEL_CONFIG_TESTDATA) / name);
}

// For literals known to be valid: the parse result is unwrapped without a check.
util::Uuid id(const char* text) { return util::Uuid::parse(text).value(); }

// Sets the three fields the tests vary and leaves the rest at the RunnerConfig defaults. The
// working directory comes in as a std::string, so a test can pass raw bytes that are not UTF-8.
RunnerConfig runner(std::string name, const char* runner_id, std::string working_dir) {
  RunnerConfig r;
  r.name = std::move(name);
  r.runner_id = id(runner_id);
  r.workspace.working_dir = std::move(working_dir);
  return r;
}

// Every section, every optional key, every string form, lists of 0, 1 and 2+.
Config rich_config() {
  Config c = new_config("https://cloud.example.test");
  // Differs from the 2 that new_config gives, so a version fixed in the renderer instead of taken
  // from the record would be noticed.
  c.version = 7;
  // Upper-case digits here and braces around the pod_id below: the ids are parsed from more than
  // the plain lower-case spelling.
  c.daemon.dev_machine_id = id("0E4F2C3A-9B1D-4C5E-8F70-112233445566");
  c.daemon.log_level = "debug";
  c.daemon.log_retention_days = 30;
  c.daemon.agent_observability_v1 = true;
  c.daemon.auto_update = false;

  // In a basic TOML string \U starts a Unicode escape, so the backslashes of C:\Users must be
  // escaped or put in a literal string to read back unchanged.
  RunnerConfig full =
      runner("build-bot", "67e55044-10b1-426f-9247-bb680e5fe0c8", "C:\\Users\\dev\\repo");
  full.workspace_slug = "acme";
  full.project_slug = "web";
  full.pod_id = id("{a1b2c3d4-0000-4000-8000-00000000beef}");
  full.agent.kind = AgentKind::OpenClaw;
  full.codex.binary = "/opt/codex/bin/codex";
  full.codex.codex_home = "/home/dev/.korvel/codex";
  full.codex.path_prepend = "/home/dev/.korvel/bin";
  full.codex.model_token_file = "/home/dev/.korvel/model-token";
  // The model defaults from here on each put a different demand on quoting: double quotes, both
  // kinds of quote, an apostrophe with a backslash, a line break, and a tab with a control
  // character.
  full.codex.model_default = "gpt \"fast\"";
  full.codex.effort_default = "high";
  full.claude_code.model_default = "it's \"sonnet\"";
  // Empty is a value of its own: it must read back as an empty string and not as the section's
  // default.
  full.cursor_agent.binary = "";
  full.openclaw.model_default = "claw'd \\ v2";
  full.grok.model_default = "line one\nline two";
  full.muse_code.model_default = "tab\there\x01";
  full.approval_policy.auto_approve_readonly_shell = true;
  full.approval_policy.auto_approve_network = true;
  full.approval_policy.allowlist_commands = {"cargo test"};
  full.approval_policy.denylist_commands = {};
  c.runner.push_back(full);

  RunnerConfig bound = runner("pooled", "00000000-0000-4000-8000-000000000002", "/srv/unused");
  // Matches the name of the first [[workdir]] block added below. The renderer itself does not look
  // the name up, so a name without a block would be written just the same.
  bound.workdir = "shared";
  // A set but empty slug has to come back as an empty string, not as an absent one.
  bound.project_slug = "";
  bound.agent.kind = AgentKind::ClaudeCode;
  c.runner.push_back(bound);

  WorkdirConfig shared;
  shared.name = "shared";
  shared.path = "/srv/repos/app";
  shared.pool_size = 4;
  shared.clean_mode = CleanMode::Allowlist;
  shared.keep_paths = {".env", "node_modules/**"};
  // The carriage returns are part of the value and must survive the round trip; a line break
  // written raw in a multi-line string could lose them.
  shared.setup_command = "npm ci\r\nnpm run build";
  shared.worktrees_dir = "/srv/worktrees/app";
  c.workdir.push_back(shared);

  WorkdirConfig one;
  one.name = "docs";
  one.path = "/srv/repos/docs";
  one.clean_mode = CleanMode::Full;
  one.keep_paths = {"target"};
  one.setup_command = "printf 'ok\\n'";
  c.workdir.push_back(one);

  WorkdirConfig plain;
  plain.name = "plain";
  plain.path = "/srv/repos/plain";
  // 2^63 - 1, the largest pool_size the renderer accepts.
  plain.pool_size = std::numeric_limits<std::int64_t>::max();
  plain.setup_command = "echo \"it's\"";
  c.workdir.push_back(plain);

  c.cli = CliSection{"tok\"en", "acme", "web"};
  return c;
}

TEST(RenderConfig, MinimalMatchesGolden) {
  auto text = render_config_toml(new_config("https://cloud.example.test"));
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, golden("minimal.toml"));
}

// The golden file pins the layout, and reading the text back shows that no value was lost or
// changed, which a golden file with the same mistake would hide. ReaderFuzzTest also uses
// rich.toml as a sample and first asserts that it parses, so a new golden text must stay readable.
TEST(RenderConfig, RichMatchesGoldenAndReadsBackEqual) {
  const Config config = rich_config();
  auto text = render_config_toml(config);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, golden("rich.toml"));
  auto back = parse_config_toml(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, config);
}

// The first save replaces the hand-written layout, so its result has a golden file of its own.
// After that the text must be stable: loading and saving it again has to give an equal record and
// the same bytes.
TEST(RenderConfig, LoadSaveLoadRoundTrip) {
  korvel::testing::TempDir dir;
  Paths paths{dir / "config", dir / "data", dir / "data" / "runtime"};
  // A hand-written file: comments, other layout, skipped keys.
  korvel::testing::write_file(config_toml_path(paths), golden("hand_written.toml"));
  auto first = load_config(paths);
  ASSERT_TRUE(first.ok()) << first.error().full();
  ASSERT_TRUE(save_config(paths, *first).ok());
  const std::string saved = korvel::testing::read_file(config_toml_path(paths));
  EXPECT_EQ(saved, golden("hand_written.saved.toml"));
  auto second = load_config(paths);
  ASSERT_TRUE(second.ok()) << second.error().full();
  EXPECT_EQ(*second, *first);
  ASSERT_TRUE(save_config(paths, *second).ok());
  EXPECT_EQ(korvel::testing::read_file(config_toml_path(paths)), saved);
}

// The expected pieces span neighbouring lines, so a match proves the order of the keys and the
// blank lines between blocks, not just that a key is present.
TEST(RenderConfig, LayoutRules) {
  struct Case {
    const char* what;
    Config config;
    std::string expected;  // a piece the text must contain
  };
  Config one_runner = new_config("u");
  one_runner.runner.push_back(runner("r", "00000000-0000-4000-8000-000000000001", "/w"));
  Config bound = one_runner;
  bound.runner[0].workdir = "w";
  Config empty_cli = new_config("u");
  // Present but with nothing set, which the renderer treats differently from a Config without a
  // CLI section.
  empty_cli.cli = CliSection{};
  Config keep1 = new_config("u");
  WorkdirConfig w;
  w.name = "w";
  w.path = "/r";
  keep1.workdir.push_back(w);
  // Copied before keep_paths is set on either, so the two configs differ only in how many paths
  // they keep.
  Config keep2 = keep1;
  keep1.workdir[0].keep_paths = {"a"};
  keep2.workdir[0].keep_paths = {"a", "b"};
  const Case cases[] = {
      {"runner list stays out of the root, workdir list stays in", one_runner,
       "version = 2\nworkdir = []\n\n[daemon]\n"},
      {"bound runner: workdir before the first sub-table", bound,
       "[[runner]]\nname = \"r\"\nrunner_id = \"00000000-0000-4000-8000-000000000001\"\n"
       "workdir = \"w\"\n\n[runner.workspace]\n"},
      {"an empty CLI section is a bare header at the end", empty_cli,
       "auto_update = true\n\n[cli]\n"},
      {"one kept path on one line", keep1, "clean_mode = \"keep-ignored\"\nkeep_paths = [\"a\"]\n"},
      {"two kept paths over four lines", keep2,
       "clean_mode = \"keep-ignored\"\nkeep_paths = [\n    \"a\",\n    \"b\",\n]\n"},
  };
  for (const auto& c : cases) {
    auto text = render_config_toml(c.config);
    ASSERT_TRUE(text.ok()) << c.what;
    EXPECT_NE(text->find(c.expected), std::string::npos) << c.what << "\n" << *text;
  }
  // The table's search would also accept a [cli] header with more text after it; this check
  // demands that the header ends the document.
  auto cli_text = render_config_toml(empty_cli);
  EXPECT_TRUE(cli_text->ends_with("\n[cli]\n"));
  auto no_keep = render_config_toml(one_runner);
  EXPECT_EQ(no_keep->find("keep_paths"), std::string::npos);
}

// Each config holds a single value that cannot be written, so the message shows which check
// refused it.
TEST(RenderConfig, FailsWholeOnValuesTomlCannotHold) {
  Config big = new_config("u");
  WorkdirConfig w;
  w.name = "w";
  w.path = "/r";
  // One more than the pool_size of `plain` in rich_config, so the two tests hold the limit from
  // both sides.
  w.pool_size = std::uint64_t{1} << 63;
  big.workdir.push_back(w);

  Config bad_path = new_config("u");
  // The byte 0xFF occurs in no UTF-8 sequence, whatever surrounds it.
  bad_path.runner.push_back(runner("r", "00000000-0000-4000-8000-000000000001", "/w/\xff"));

  Config bad_text = new_config("u");
  // 0xC3 opens a two-byte UTF-8 sequence and the second byte is missing, so this is the cut-off
  // form of bad text.
  bad_text.cli = CliSection{std::string("\xc3"), std::nullopt, std::nullopt};

  const std::pair<Config, std::string> cases[] = {
      {big, "out-of-range value for u64 type"},
#ifndef _WIN32
      // Linux names are bytes; a Windows name is UTF-16, never ill-formed text.
      {bad_path, "path contains invalid UTF-8 characters"},
#endif
      {bad_text, "string contains invalid UTF-8 characters"},
  };
  for (const auto& [config, message] : cases) {
    auto text = render_config_toml(config);
    ASSERT_FALSE(text.ok()) << message;
    EXPECT_EQ(text.error().message(), message);
  }
}

}  // namespace render_config_test
}  // namespace korvel::config
