/*
 * Checks how an edited settings field is named, validated, stored, compared and drawn. Each test
 * builds a small config in memory, passes it through the settings card functions and compares the
 * result with literal text, so no terminal or config file is involved. Edits go in through
 * commit_field_edit or cycle_enum_field and are read back with field_text or straight from the
 * config. Rendered rows are flattened to plain strings, which makes row order, padding and marks
 * part of what is pinned here.
 */
#include "tui/settings_cards.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/overlay.h"
#include "tui/text_input.h"

namespace korvel::tui {
namespace {

config::Config one_runner() {
  config::Config c;
  config::RunnerConfig r;
  r.name = "alpha";
  r.workspace.working_dir = "/work/alpha";
  c.runner.push_back(r);
  return c;
}

// Joins the spans of a row and drops their styles, so a comparison covers marks, padding and hints
// but not colours.
std::string plain(const kit::Line& line) {
  std::string s;
  for (const auto& span : line.spans) s += span.text;
  return s;
}

TEST(SettingsCards, ParseFieldIdKnowsExactlyTheTwentyIds) {
  // The bound is written by hand: ids 0 to 17 are the runner fields, 18 and 19 the daemon's. An
  // enumerator added at the end is not covered until it is raised.
  for (std::size_t i = 0; i < 20; ++i) {
    const auto id = static_cast<FieldId>(i);
    EXPECT_EQ(parse_field_id(field_focus_id(id)), id) << field_focus_id(id);
  }
  // The match is exact: a bare prefix, a missing prefix and a trailing space are all refused.
  // auto_update counts for config_is_dirty but has no field id.
  for (const char* other : {"field:", "field:auto_update", "settings", "field:runner_name "})
    EXPECT_FALSE(parse_field_id(other).has_value()) << other;
}

TEST(SettingsCards, CommitFieldEditRules) {
  // One character over the limit of 128.
  const std::string too_long(129, 'a');
  // Blank text counts as empty for the working directory and the programs, yet accepted text is
  // stored untrimmed, as " /w " shows. A model of three spaces is kept as typed; only a
  // zero-length one clears it.
  struct Case {
    FieldId field;
    std::string typed;
    std::string error;  // empty: accepted
    std::string shown;  // field_text afterwards (when accepted)
  } cases[] = {
      {FieldId::kRunnerName, "9lives", "", "9lives"},
      {FieldId::kRunnerName, "-x",
       "runner name must start with a letter, digit, or underscore and "
       "contain only letters, digits, underscore, dot, or dash",
       ""},
      {FieldId::kRunnerName, "", "runner name cannot be empty", ""},
      {FieldId::kRunnerName, too_long, "runner name is longer than 128 characters", ""},
      {FieldId::kWorkingDir, "  ", "working_dir cannot be empty", ""},
      {FieldId::kWorkingDir, " /w ", "", " /w "},
      {FieldId::kWorkingDir, "/home/zoë/日本", "", "/home/zoë/日本"},
      {FieldId::kCodexBinary, "   ", "binary cannot be empty", ""},
      {FieldId::kGrokBinary, "/opt/grok", "", "/opt/grok"},
      {FieldId::kCodexModel, "   ", "", "   "},
      {FieldId::kCodexModel, "", "", ""},
  };
  for (const Case& c : cases) {
    config::Config cfg = one_runner();
    // Gives the empty model case a value to remove; without it that case would pass even if
    // nothing were stored.
    cfg.runner[0].codex.model_default = "gpt";
    const config::Config before = cfg;
    Status s = commit_field_edit(cfg, c.field, c.typed, 0);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << c.typed << ": " << s.error().full();
      EXPECT_EQ(field_text(cfg, c.field, 0), c.shown);
    } else {
      // Stops the test here, since the next line reads an error that an accepted edit would not
      // have.
      ASSERT_FALSE(s.ok()) << c.typed;
      EXPECT_EQ(s.error().message(), c.error);
      EXPECT_EQ(cfg, before) << "a refused edit changes nothing";
    }
  }
  // An empty model text removes the key rather than storing "".
  config::Config cfg = one_runner();
  cfg.runner[0].codex.model_default = "gpt";
  ASSERT_TRUE(commit_field_edit(cfg, FieldId::kCodexModel, "", 0).ok());
  // field_text gives "" for a missing model, so only the optional itself tells a removed key from
  // a stored empty string.
  EXPECT_FALSE(cfg.runner[0].codex.model_default.has_value());
}

TEST(SettingsCards, RetentionNumber) {
  // The limits are those of 32 unsigned bits: 4294967295 is stored, and 4294967296 must fail
  // rather than wrap to 0. A leading plus is accepted, but not a sign alone.
  struct Case {
    std::string typed;
    std::optional<std::uint32_t> stored;
  } cases[] = {{"+30", 30},        {"0", 0},        {"4294967295", 4294967295u},
               {"4294967296", {}}, {"-1", {}},      {"", {}},
               {"+", {}},          {"30 days", {}}, {"-", {}}};
  for (const Case& c : cases) {
    // No runner is needed, because retention belongs to the daemon and the position plays no part.
    config::Config cfg;
    Status s = commit_field_edit(cfg, FieldId::kLogRetentionDays, c.typed, 0);
    // Tests whether a value is expected, not whether it is nonzero, so "0" takes the accepted
    // branch.
    if (c.stored) {
      ASSERT_TRUE(s.ok()) << c.typed;
      EXPECT_EQ(cfg.daemon.log_retention_days, *c.stored);
    } else {
      ASSERT_FALSE(s.ok()) << c.typed;
      EXPECT_EQ(s.error().message(), "expected a non-negative integer, got \"" + c.typed + "\"");
      // 14 is the default, so a refused text has left the field alone.
      EXPECT_EQ(cfg.daemon.log_retention_days, 14u);
    }
  }
}

TEST(SettingsCards, KindCyclesThroughAllSixAndSwapsTheAgentCard) {
  config::Config cfg = one_runner();
  // Entry i is the kind after i + 1 steps from a default runner; the sixth step wraps round to
  // codex.
  const std::vector<std::string> expected{"claude-code", "cursor-agent", "open-claw",
                                          "grok",        "muse-code",    "codex"};
  const std::vector<std::string> cards{"Claude Code", "Cursor Agent", "OpenClaw",
                                       "Grok",        "Muse Code",    "Codex"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    cycle_enum_field(cfg, FieldId::kAgentKind, 0);
    EXPECT_EQ(field_text(cfg, FieldId::kAgentKind, 0), expected[i]);
    const auto lines = render_settings_cards(cfg, cfg, FieldId::kRunnerName, 0, std::nullopt);
    // The agent card follows the Agent card and its blank line.
    EXPECT_EQ(plain(lines[11]), cards[i]);
    // Name, working directory and kind, then the binary and model of the current agent, then three
    // approval switches: 3 + 2 + 3 = 8 of the 18 runner fields.
    EXPECT_EQ(runner_fields(cfg.runner[0].agent.kind).size(), 8u);
  }
}

TEST(SettingsCards, DirtyComparesTheEditedFieldsOnly) {
  const config::Config base = one_runner();
  struct Case {
    const char* what;
    void (*change)(config::Config&);
    // The allowlist is read-only in the UI, so emptying it is not a difference, and neither is an
    // appended copy of the last runner. The other changes count only because they differ from the
    // defaults in base.
    bool dirty;
  } cases[] = {
      {"nothing", [](config::Config&) {}, false},
      {"log level", [](config::Config& c) { c.daemon.log_level = "warn"; }, true},
      {"retention", [](config::Config& c) { c.daemon.log_retention_days = 3; }, true},
      {"auto update", [](config::Config& c) { c.daemon.auto_update = false; }, true},
      {"network flag",
       [](config::Config& c) { c.runner[0].approval_policy.auto_approve_network = true; }, true},
      {"a second runner, same fields", [](config::Config& c) { c.runner.push_back(c.runner[0]); },
       false},
      {"allowlist", [](config::Config& c) { c.runner[0].approval_policy.allowlist_commands = {}; },
       false},
      {"muse binary", [](config::Config& c) { c.runner[0].muse_code.binary = "m2"; }, true},
  };
  for (const Case& c : cases) {
    config::Config other = base;
    c.change(other);
    EXPECT_EQ(config_is_dirty(base, other), c.dirty) << c.what;
  }
}

TEST(SettingsCards, CardLinesMarksAndStatus) {
  config::Config saved = one_runner();
  saved.runner[0].workspace_slug = "acme";
  saved.runner[0].project_slug = "WEB";
  config::Config draft = saved;
  // The only difference from the saved copy, made on the row that also has the focus, so row 19
  // must show both marks.
  draft.runner[0].approval_policy.auto_approve_network = true;
  auto lines = render_settings_cards(draft, saved, FieldId::kAutoNetwork, 0, std::nullopt);
  std::vector<std::string> text;
  for (const auto& l : lines) text.push_back(plain(l));
  // Pads a label to the 31-column name field: "name" gets 27 spaces. Labels must be ASCII and no
  // longer than 31, or the unsigned subtraction wraps.
  auto label = [](std::string l) { return l + std::string(31 - l.size(), ' '); };
  EXPECT_EQ(text[0], "Runner");
  // Three columns for the focus marker and two for the change mark, both blank here. Read-only
  // rows leave out the change mark, so their labels start two columns further left.
  EXPECT_EQ(text[1], "     " + label("name") + "alpha");
  EXPECT_EQ(text[2], "   " + label("workspace_slug") + "acme   [read-only]");
  EXPECT_EQ(text[3], "   " + label("project_slug") + "WEB   [read-only]");
  EXPECT_EQ(text[19], " ▶ ● " + label("auto_approve_network") + "true   [bool — Enter to toggle]");
  // The count comes from the default allowlist, which this test never sets; changing that default
  // changes this row.
  EXPECT_EQ(text[20], "   " + label("allowlist_commands") +
                          "6 entries (edit via CLI / hand-edit)   [read-only]");
  EXPECT_EQ(text.back(), "Daemon-level fields (log level, log retention) live in the General tab.");
  // While editing, the typed text with its cursor mark replaces value and hint.
  lines = render_settings_cards(draft, saved, FieldId::kRunnerName, 0, with_cursor_mark("alp", 1));
  // Cursor 1 counts characters, so the mark falls between "a" and "lp".
  EXPECT_EQ(plain(lines[1]), " ▶   " + label("name") + "a▊lp");
  // Without a saved copy every row carries the change mark.
  lines = render_settings_cards(draft, std::nullopt, FieldId::kRunnerName, 0, std::nullopt);
  EXPECT_TRUE(plain(lines[7]).starts_with("   ● ")) << plain(lines[7]);

  const auto status = settings_status_lines(
      false, std::string("binary cannot be empty"),
      ActionReport{"daemon restarted", "inactive", std::string("first\nsecond"), false});
  // The two-line detail adds only its first line, which keeps the total at four; the check also
  // guards the indexes below.
  ASSERT_EQ(status.size(), 4u);
  EXPECT_EQ(plain(status[2]), "✗ daemon restarted");
  EXPECT_EQ(plain(status[3]), "first");
  EXPECT_EQ(plain(settings_status_lines(true, std::nullopt, std::nullopt)[0]),
            "EDIT: [Enter] commit   [Esc] cancel   [Backspace] delete");
}

}  // namespace
}  // namespace korvel::tui
