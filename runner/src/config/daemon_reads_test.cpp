// Which edits of config.toml a running daemon would act on, field by field:
// those it would not leave it running.
#include "config/daemon_reads.h"

#include <gtest/gtest.h>

#include <functional>

namespace korvel::config {
namespace {

// Gives an id that is zero but for its last byte, so different values of `n` give different ids: 1
// and 2 name the base runners, 8 and 9 serve the edits.
util::Uuid daemon_reads_uuid(std::uint8_t n) {
  util::Uuid::Bytes b{};
  b[15] = n;
  return util::Uuid(b);
}

// A codex runner and a Claude Code runner, with a work directory and a [cli]
// section holding all three keys.
Config daemon_reads_base() {
  Config c = new_config("https://cloud.example");
  RunnerConfig codex;
  codex.name = "a";
  codex.runner_id = daemon_reads_uuid(1);
  codex.workspace.working_dir = "/w/a";
  codex.project_slug = "WEB";
  // Copied from the first runner, so the two share the project slug and whatever is not set again
  // below. The name, id, working directory and kind are then replaced.
  RunnerConfig claude = codex;
  claude.name = "b";
  claude.runner_id = daemon_reads_uuid(2);
  claude.workspace.working_dir = "/w/b";
  claude.agent.kind = AgentKind::ClaudeCode;
  c.runner = {codex, claude};
  WorkdirConfig w;
  w.name = "shared";
  w.path = "/w/shared";
  c.workdir = {w};
  // The order is token, workspace slug, default project; the daemon reads the first two and not
  // the third.
  c.cli = CliSection{"kvm_token", "acme", "WEB"};
  return c;
}

TEST(DaemonReads, OnlyWhatTheDaemonActsOnTellsTwoConfigurationsApart) {
  using Edit = std::function<void(Config&)>;
  // One edit to the base configuration, and whether the daemon must count it as a difference.
  struct Case {
    const char* what;
    Edit edit;
    bool differs;
  };
  // runner[0] is the Codex runner and runner[1] the Claude Code one, which decides the program
  // cases: `codex.binary` on runner[0] is its own section and differs, while `claude_code.binary`
  // on the same runner is reset to its default on both sides and does not.
  const Case cases[] = {
      {"cloud URL", [](Config& c) { c.daemon.cloud_url = "https://other.example"; }, true},
      {"log level", [](Config& c) { c.daemon.log_level = "debug"; }, true},
      {"log retention", [](Config& c) { c.daemon.log_retention_days = 3; }, true},
      {"observability", [](Config& c) { c.daemon.agent_observability_v1 = true; }, true},
      {"auto update", [](Config& c) { c.daemon.auto_update = false; }, true},
      {"machine id", [](Config& c) { c.daemon.dev_machine_id = daemon_reads_uuid(9); }, true},
      {"runner name", [](Config& c) { c.runner[0].name = "z"; }, true},
      {"runner working dir", [](Config& c) { c.runner[0].workspace.working_dir = "/w/z"; }, true},
      {"runner project", [](Config& c) { c.runner[0].project_slug = "API"; }, true},
      {"runner workspace", [](Config& c) { c.runner[0].workspace_slug = "other"; }, true},
      {"runner pod", [](Config& c) { c.runner[0].pod_id = daemon_reads_uuid(8); }, true},
      {"runner's work directory", [](Config& c) { c.runner[0].workdir = "shared"; }, true},
      {"agent kind", [](Config& c) { c.runner[0].agent.kind = AgentKind::Grok; }, true},
      {"own program", [](Config& c) { c.runner[0].codex.binary = "/x/codex"; }, true},
      {"own model", [](Config& c) { c.runner[1].claude_code.model_default = "m"; }, true},
      {"approval policy",
       [](Config& c) { c.runner[1].approval_policy.auto_approve_network = true; }, true},
      {"runner added", [](Config& c) { c.runner.push_back(c.runner[0]); }, true},
      {"runner removed", [](Config& c) { c.runner.pop_back(); }, true},
      {"pool size", [](Config& c) { c.workdir[0].pool_size = 5; }, true},
      {"workdir removed", [](Config& c) { c.workdir.clear(); }, true},
      {"CLI token", [](Config& c) { c.cli->token = "kvm_other"; }, true},
      {"CLI workspace", [](Config& c) { c.cli->workspace_slug = "other"; }, true},
      {"[cli] removed", [](Config& c) { c.cli.reset(); }, true},
      // What only the command line reads, or nothing reads.
      {"default project", [](Config& c) { c.cli->default_project = "API"; }, false},
      {"default project removed", [](Config& c) { c.cli->default_project.reset(); }, false},
      {"file version", [](Config& c) { c.version = 3; }, false},
      {"another kind's program", [](Config& c) { c.runner[0].claude_code.binary = "/x/claude"; },
       false},
      {"another kind's model", [](Config& c) { c.runner[1].codex.model_default = "m"; }, false},
      {"both kinds of edit",
       [](Config& c) {
         // An edit the daemon ignores is joined to one it reads; the ignored one must not hide the
         // other.
         c.cli->default_project = "API";
         c.daemon.log_level = "warn";
       },
       true},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh copy of the base, so no edit carries over into the next case.
    Config saved = daemon_reads_base();
    c.edit(saved);
    // Guards the cases that expect no difference. An edit that set a field to the value it already
    // had would pass them without testing anything.
    ASSERT_FALSE(saved == daemon_reads_base()) << c.what << ": the edit must change the file";
    EXPECT_EQ(daemon_reads_differ(daemon_reads_base(), saved), c.differs) << c.what;
    // Asked again with the arguments swapped, since the answer must not depend on which side holds
    // the edit.
    EXPECT_EQ(daemon_reads_differ(saved, daemon_reads_base()), c.differs) << c.what;
  }
}

// [cli] without the two keys the daemon reads is, to it, no section; with
// one of them it is not.
TEST(DaemonReads, ACliSectionCountsByTheKeysTheDaemonReads) {
  // Four configurations that differ only in [cli]: absent, present but empty, holding the default
  // project alone, and holding the workspace slug alone.
  Config none = daemon_reads_base();
  none.cli.reset();
  Config empty = none;
  empty.cli = CliSection{};
  Config project_only = none;
  project_only.cli = CliSection{std::nullopt, std::nullopt, "WEB"};
  Config slug_only = none;
  slug_only.cli = CliSection{std::nullopt, "acme", std::nullopt};
  // An empty section is engaged and so unequal to an absent one under plain comparison; they match
  // only because daemon_read_part drops a section with neither key.
  EXPECT_FALSE(daemon_reads_differ(none, empty));
  // The default project is cleared first, which leaves neither of the read keys, and the section
  // is then dropped.
  EXPECT_FALSE(daemon_reads_differ(none, project_only));
  // The slug alone is enough to keep the section, so it differs from having none.
  EXPECT_TRUE(daemon_reads_differ(none, slug_only));
  // project_only reduces to no section here too, so this comes out like the case above.
  EXPECT_TRUE(daemon_reads_differ(project_only, slug_only));
}

}  // namespace
}  // namespace korvel::config
