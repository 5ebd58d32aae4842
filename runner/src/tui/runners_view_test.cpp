// The Runners tab through the router and the loop's handlers.
#include <gtest/gtest.h>

#include <algorithm>

#include "tui/test_harness.h"
#include "util/path_text.h"

namespace korvel::tui {
namespace {

struct RunnersFixture {
  Harness h{TuiTab::kRunners};
  config::Config cfg;

  RunnersFixture() {
    for (auto [name, id] : {std::pair{"alpha", 1}, std::pair{"beta", 2}}) {
      config::RunnerConfig r;
      r.name = name;
      r.runner_id = uuid_n(static_cast<std::uint8_t>(id));
      r.workspace.working_dir = std::string("/w/") + name;
      r.workspace_slug = "acme";
      r.project_slug = "WEB";
      cfg.runner.push_back(r);
    }
    h.app.data.now = [] { return util::Timestamp::from_unix(1'000'000); };
    h.app.hooks = default_app_hooks();
    load(cfg);
    ipc::StatusSnapshot s;
    for (const auto& r : cfg.runner) {
      ipc::RunnerStatusSnapshot rs;
      rs.name = r.name;
      rs.runner_id = r.runner_id;
      rs.project_slug = r.name == "alpha" ? std::optional<std::string>("WEB") : std::nullopt;
      rs.status = r.name == "alpha" ? ipc::RunnerStatus::Busy : ipc::RunnerStatus::Idle;
      rs.approvals_pending = r.name == "alpha" ? 3 : 0;
      rs.last_heartbeat = util::Timestamp::from_unix(1'000'000 - 75);
      s.runners.push_back(rs);
    }
    status = s;
    h.queue->post(ev::StatusLoaded{s});
    h.pump();
  }
  void load(const config::Config& c) {
    h.queue->post(ev::ConfigLoaded{std::optional<config::Config>{c}});
    h.pump();
  }
  FocusPath& path() { return focus_path(h.app, TuiTab::kRunners); }
  ipc::StatusSnapshot status;
};

TEST(RunnersView, Snapshot) {
  RunnersFixture f;
  auto rows = f.h.rows();
  EXPECT_EQ(rows[3],
            border_row("┌ Runners (1/2) ", 36) + border_row("┌ Settings (selected runner) ", 64));
  // The list is 36 columns wide: name, state and pending approvals come
  // first, each column as wide as its widest entry; the project runs past
  // the border and is cut there.
  EXPECT_EQ(rows[4], "│▶ alpha Busy approvals=3 project=W││Runner" + std::string(56, ' ') + "│");
  EXPECT_EQ(rows[5].substr(0, rows[5].find("││")), "│  beta  Idle             project=(")
      << rows[5];
  // The first field is the current row even with the focus on no field.
  EXPECT_NE(rows[5].find(" ▶   name"), std::string::npos) << rows[5];
  // Live state of the selected runner.
  const auto live = std::find_if(rows.begin(), rows.end(), [](const std::string& r) {
    return r.find("┌ Live state ") != std::string::npos;
  });
  ASSERT_NE(live, rows.end());
  EXPECT_NE((live + 1)->find("Pod         (unassigned)"), std::string::npos) << *(live + 1);
  EXPECT_NE((live + 2)->find("Heartbeat   1m 15s ago"), std::string::npos) << *(live + 2);
  EXPECT_NE((live + 3)->find("Current run (idle)"), std::string::npos);
  EXPECT_NE((live + 4)->find("(observability disabled"), std::string::npos);
  EXPECT_EQ(rows[26], border_row("┌ Controls ", 100));
  EXPECT_EQ(
      rows[27],
      "│" + pad("[d] remove   ←/→ card   ↑/↓ list   ↵ edit   [w] save   [r] refresh", 98) + "│");
  // Status box: the hint line.
  const auto status = std::find_if(rows.begin(), rows.end(), [](const std::string& r) {
    return r.find("┌ Status ") != std::string::npos;
  });
  ASSERT_NE(status, rows.end());
  EXPECT_NE((status + 1)->find("[↑/↓] move   [Enter] edit   [w] save+reload"), std::string::npos);
}

// The live state says which chat session's turn keeps the runner busy, and
// why a runner whose session ended for good no longer works.
TEST(RunnersView, LiveStateNamesTheChatTurnAndAnEndedRunnersReason) {
  RunnersFixture f;
  auto live_rows = [&] {
    auto rows = f.h.rows();
    auto live = std::find_if(rows.begin(), rows.end(), [](const std::string& r) {
      return r.find("┌ Live state ") != std::string::npos;
    });
    EXPECT_NE(live, rows.end());
    return std::vector<std::string>(live, rows.end());
  };
  auto has_row = [](const std::vector<std::string>& rows, const std::string& text) {
    return std::any_of(rows.begin(), rows.end(),
                       [&](const std::string& r) { return r.find(text) != std::string::npos; });
  };
  const util::Uuid session = uuid_n(9);
  ipc::StatusSnapshot s = f.status;
  s.runners[0].chat_turns = {session};
  f.h.queue->post(ev::StatusLoaded{s});
  f.h.pump();
  auto rows = live_rows();
  EXPECT_TRUE(has_row(rows, "Current run (none)"));
  EXPECT_TRUE(has_row(rows, "Chat turn   session " + session.to_string()));

  s.runners[0].chat_turns.clear();
  s.runners[0].end_reason = "auth: runner_revoked";
  f.h.queue->post(ev::StatusLoaded{s});
  f.h.pump();
  rows = live_rows();
  ASSERT_GT(rows.size(), 1u);
  EXPECT_NE(rows[1].find("Ended       auth: runner_revoked"), std::string::npos) << rows[1];
  EXPECT_FALSE(has_row(rows, "Chat turn"));
}

TEST(RunnersView, WithoutConfigOrDaemon) {
  Harness h{TuiTab::kRunners};
  auto rows = h.rows();
  EXPECT_EQ(rows[3], border_row("┌ Runners ", 100));
  EXPECT_EQ(rows[4], "│" + pad("No runners configured yet.", 98) + "│");
  EXPECT_EQ(rows[6], "│" +
                         pad("Open the General tab (press [1]) to register this machine with the "
                             "cloud.",
                             98) +
                         "│");
  h.queue->post(ev::ConfigLoaded{std::optional<config::Config>{config_with_runners({"solo"})}});
  h.pump();
  rows = h.rows();
  EXPECT_NE(rows[4].find("Daemon up but no runners"), std::string::npos) << rows[4];
  EXPECT_NE(rows[3].find("┌ Settings (selected runner) ─"), std::string::npos) << rows[3];
}

TEST(RunnersView, ListKeysPostTheSelectionAndWrap) {
  RunnersFixture f;
  f.path() = {"runner_list"};
  f.h.key(code_key(KeyCode::kUp));  // from the first to the last
  f.h.pump();
  EXPECT_EQ(f.h.app.data.selected_runner, "beta");
  EXPECT_NE(f.h.rows()[5].find("▶ beta"), std::string::npos);
  f.h.key(char_key(U'j'));  // from the last to the first
  f.h.pump();
  EXPECT_EQ(f.h.app.data.selected_runner, "alpha");
  // A runner the daemon reports but config.toml lacks (no runner has its id)
  // is not selected; the cursor goes back to the selected one.
  ipc::StatusSnapshot s = f.status;
  s.runners[1].runner_id = uuid_n(9);
  f.h.queue->post(ev::StatusLoaded{s});
  f.h.pump();
  f.h.key(char_key(U'j'));
  f.h.pump();
  EXPECT_EQ(f.h.app.data.selected_runner, "alpha");
  EXPECT_NE(f.h.rows()[4].find("▶ alpha"), std::string::npos);
}

// config.toml's names changed by hand before the daemon reloaded (the two
// swapped, then one renamed): the list joins its rows to the file by runner
// id, so the marked row is the runner whose settings show, and a renamed
// runner's row can still be selected.
TEST(RunnersView, TheListJoinsConfigByRunnerIdNotByName) {
  RunnersFixture f;
  config::Config swapped = f.cfg;
  swapped.runner[0].name = "beta";   // id 1, the daemon's "alpha"
  swapped.runner[1].name = "alpha";  // id 2, the daemon's "beta"
  f.h.app.data.config_draft.reset();
  f.load(swapped);
  f.h.app.data.selected_runner = "beta";
  sync_selected_runner(f.h.app.data);
  f.h.app.view(TuiTab::kRunners).on_data_changed(f.h.app.data);
  auto rows = f.h.rows();
  EXPECT_NE(rows[4].find("▶ alpha"), std::string::npos) << rows[4];
  EXPECT_EQ(rows[5].substr(0, 36).find("▶"), std::string::npos) << rows[5];

  config::Config renamed = f.cfg;
  renamed.runner[1].name = "gamma";  // the daemon still calls it "beta"
  f.h.app.data.config_draft.reset();
  f.load(renamed);
  f.h.app.data.selected_runner = "alpha";
  sync_selected_runner(f.h.app.data);
  f.h.app.view(TuiTab::kRunners).on_data_changed(f.h.app.data);
  f.path() = {"runner_list"};
  f.h.key(char_key(U'j'));
  f.h.pump();
  EXPECT_EQ(f.h.app.data.selected_runner, "gamma");
  rows = f.h.rows();
  EXPECT_NE(rows[5].find("▶ beta"), std::string::npos) << rows[5];
}

TEST(RunnersView, EditFieldsThroughTheRouter) {
  RunnersFixture f;
  f.path() = {"settings"};
  f.h.key(code_key(KeyCode::kEnter));  // into the first field
  EXPECT_EQ(f.path().back(), "field:runner_name");
  f.h.key(code_key(KeyCode::kDown));
  f.h.key(code_key(KeyCode::kDown));
  EXPECT_EQ(f.path().back(), "field:agent_kind");
  f.h.key(code_key(KeyCode::kEnter));
  EXPECT_EQ(f.h.app.data.config_draft->runner[0].agent.kind, config::AgentKind::ClaudeCode);
  // The focus tree now holds the Claude Code fields.
  f.h.key(code_key(KeyCode::kDown));
  EXPECT_EQ(f.path().back(), "field:claude_binary");
  // Typing keys go into the text; q, w, a, d do not act while editing.
  f.h.key(code_key(KeyCode::kEnter));
  for (int i = 0; i < 6; ++i) f.h.key(code_key(KeyCode::kBackspace));
  f.h.key(char_key(U' '));
  f.h.key(code_key(KeyCode::kEnter));
  EXPECT_EQ(f.h.app.data.save_error, "binary cannot be empty");
  for (char32_t c : {U'q', U'w', U'a', U'd'}) f.h.key(char_key(c));
  EXPECT_TRUE(f.h.app.overlays.empty());
  // 30 rows leave the settings box five lines; a taller screen shows the row.
  const auto rows = f.h.rows(100, 50);
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const std::string& r) {
    return r.find(" qwad▊") != std::string::npos;
  }));
  // Esc throws the text away and clears the error.
  f.h.key(code_key(KeyCode::kEsc));
  EXPECT_FALSE(f.h.app.data.save_error.has_value());
  EXPECT_EQ(f.h.app.data.config_draft->runner[0].claude_code.binary, "claude");
  // Pasting into an open editor inserts at the cursor.
  f.h.key(code_key(KeyCode::kEnter));
  handle_tui_event(f.h.app, TuiPaste{"-beta"});
  f.h.key(code_key(KeyCode::kEnter));
  EXPECT_EQ(f.h.app.data.config_draft->runner[0].claude_code.binary, "claude-beta");
  EXPECT_NE(f.h.rows()[3].find("[unsaved] * "), std::string::npos);
}

// The rows between the settings box's borders, cut to its columns.
std::vector<std::string> settings_box_rows(const std::vector<std::string>& rows) {
  std::vector<std::string> out;
  std::size_t top = 0;
  while (top < rows.size() && rows[top].find("┌ Settings (selected runner) ") == std::string::npos)
    ++top;
  for (std::size_t r = top + 1; r < rows.size() && rows[r].find("┌ Status ") == std::string::npos;
       ++r) {
    if (rows[r].find("└") == std::string::npos) out.push_back(rows[r]);
  }
  return out;
}

bool box_shows(const std::vector<std::string>& box, const std::string& text) {
  return std::any_of(box.begin(), box.end(),
                     [&](const std::string& r) { return r.find(text) != std::string::npos; });
}

// At 100x30 the settings box has five rows for some twenty-five lines of
// cards: each field, reached with Down, is on screen while it has the focus,
// and going back up shows the cards from their top again.
TEST(RunnersView, TheSettingsBoxScrollsToTheFocusedField) {
  RunnersFixture f;
  f.path() = {"settings"};
  f.h.key(code_key(KeyCode::kEnter));
  ASSERT_EQ(f.path().back(), "field:runner_name");
  const std::vector<std::string> order = {"name",
                                          "working_dir",
                                          "kind",
                                          "binary",
                                          "model_default",
                                          "auto_approve_readonly_shell",
                                          "auto_approve_workspace_writes",
                                          "auto_approve_network"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0) f.h.key(code_key(KeyCode::kDown));
    const auto box = settings_box_rows(f.h.rows());
    ASSERT_EQ(box.size(), 5u);
    EXPECT_TRUE(box_shows(box, " ▶   " + pad(order[i], 30) + " ")) << order[i] << "\n"
                                                                   << ::testing::PrintToString(box);
  }
  // The last field's row, its wrapped hint included, ends on the box's last
  // row, under its card's other fields; the hint goes on under the values.
  auto box = settings_box_rows(f.h.rows());
  EXPECT_NE(box[3].find(" ▶   " + pad("auto_approve_network", 30) + " false   [bool"),
            std::string::npos)
      << ::testing::PrintToString(box);
  EXPECT_NE(box[4].find("│" + std::string(36, ' ') + "toggle]"), std::string::npos)
      << ::testing::PrintToString(box);
  EXPECT_TRUE(box_shows(box, "auto_approve_workspace_writes")) << ::testing::PrintToString(box);
  EXPECT_FALSE(box_shows(box, "Runner ")) << ::testing::PrintToString(box);
  for (std::size_t i = 1; i < order.size(); ++i) f.h.key(code_key(KeyCode::kUp));
  ASSERT_EQ(f.path().back(), "field:runner_name");
  box = settings_box_rows(f.h.rows());
  EXPECT_TRUE(box.front().find("│Runner ") != std::string::npos) << ::testing::PrintToString(box);

  // A field being edited stays in view too, with the text typed so far.
  for (int i = 0; i < 4; ++i) f.h.key(code_key(KeyCode::kDown));
  ASSERT_EQ(f.path().back(), "field:codex_model_default");
  f.h.key(code_key(KeyCode::kEnter));
  for (char32_t c : {U'm', U'-', U'2'}) f.h.key(char_key(c));
  box = settings_box_rows(f.h.rows());
  EXPECT_TRUE(box_shows(box, pad("model_default", 30) + " m-2▊")) << ::testing::PrintToString(box);
  // The mark stands where the cursor is.
  f.h.key(code_key(KeyCode::kLeft));
  f.h.key(code_key(KeyCode::kLeft));
  box = settings_box_rows(f.h.rows());
  EXPECT_TRUE(box_shows(box, pad("model_default", 30) + " m▊-2")) << ::testing::PrintToString(box);
}

// The Runner card's note is wider than the settings box at 80 and 100
// columns: every row it wraps onto starts where its text does, at either
// width, so it never runs back under the labels.
TEST(RunnersView, AWrappedNoteKeepsItsIndent) {
  RunnersFixture f;
  for (const std::uint16_t width : {80, 100}) {
    SCOPED_TRACE(width);
    const std::size_t inner = width - 36 - 2;
    const std::size_t indent = inner >= 36 + 16 ? 36 : inner / 2;
    std::vector<std::string> note;
    bool in_note = false;
    for (const std::string& row : settings_box_rows(f.h.rows(width, 60))) {
      // The settings box's text: after its left border, the row's third.
      std::size_t at = 0;
      for (int n = 0; n < 3 && at != std::string::npos; ++n)
        at = row.find("│", n == 0 ? 0 : at + std::string_view("│").size());
      ASSERT_NE(at, std::string::npos) << row;
      const std::string text = row.substr(at + std::string_view("│").size());
      if (text.find("↳") != std::string::npos) in_note = true;
      if (in_note && text.find_first_not_of(" │") == std::string::npos) break;
      if (in_note) note.push_back(text);
    }
    ASSERT_GE(note.size(), 3u) << ::testing::PrintToString(note);
    EXPECT_TRUE(note[0].starts_with(std::string(34, ' ') + "↳")) << note[0];
    for (std::size_t i = 1; i < note.size(); ++i) {
      EXPECT_TRUE(note[i].starts_with(std::string(indent, ' '))) << note[i];
      EXPECT_NE(note[i][indent], ' ') << note[i];
    }
    EXPECT_NE(note.back().find("them."), std::string::npos) << ::testing::PrintToString(note);
  }
}

TEST(RunnersView, RenamingTheSelectedRunnerKeepsItSelected) {
  RunnersFixture f;
  f.h.app.events.post(ev::SelectRunnerByName{"beta"});
  f.h.pump();
  f.path() = {"settings", "field:runner_name"};
  f.h.key(code_key(KeyCode::kEnter));
  f.h.key(char_key(U'2'));
  f.h.key(code_key(KeyCode::kEnter));
  f.h.pump();
  EXPECT_EQ(f.h.app.data.config_draft->runner[1].name, "beta2");
  EXPECT_EQ(selected_runner_name(f.h.app.data), "beta2");
  EXPECT_EQ(f.h.app.data.config_draft->runner[0].name, "alpha");
}

// An editor opened on one runner never writes into another: removed by
// another writer meanwhile, the runner's editor closes and says so, and the
// runner that moved into its place keeps its value.
TEST(RunnersView, AnEditOfARemovedRunnerIsNotWrittenIntoAnother) {
  for (const bool enter_after : {false, true}) {
    RunnersFixture f;
    f.path() = {"settings", "field:runner_name"};
    f.h.key(code_key(KeyCode::kEnter));
    for (char32_t c : {U'-', U'x'}) f.h.key(char_key(c));
    config::Config without_alpha = f.cfg;
    without_alpha.runner.erase(without_alpha.runner.begin());
    if (enter_after) {
      // Removed in the draft itself (as a clean draft follows the file), but
      // the view hears of it only with the Enter.
      f.h.app.data.config_draft = without_alpha;
      f.h.app.data.config_saved = without_alpha;
      f.h.key(code_key(KeyCode::kEnter));
    } else {
      f.load(without_alpha);
    }
    f.h.pump();
    ASSERT_EQ(f.h.app.data.config_draft->runner.size(), 1u);
    EXPECT_EQ(f.h.app.data.config_draft->runner[0].name, "beta") << enter_after;
    EXPECT_NE(f.h.render().find("runner alpha was removed meanwhile"), std::string::npos)
        << f.h.render();
    EXPECT_EQ(f.h.app.current_view().key_contexts(f.path()),
              std::vector<KeyContext>{KeyContext::kList});
  }
}

// The tab's keys act as the help lists them, before any box has the focus.
TEST(RunnersView, TabKeysActWithoutFocusingFirst) {
  struct Case {
    char32_t key;
    const char* shown;
  } cases[] = {{U'd', "Remove runner alpha?"}, {U'a', "┌ Add runner "}};
  for (const Case& c : cases) {
    RunnersFixture f;
    ASSERT_TRUE(f.path().empty());
    f.h.key(char_key(c.key));
    f.h.pump();
    ASSERT_EQ(f.h.app.overlays.size(), 1u) << c.shown;
    EXPECT_NE(f.h.render().find(c.shown), std::string::npos) << f.h.render();
  }
  RunnersFixture f;
  f.h.app.data.config_draft->daemon.log_level = "warn";  // something to save
  f.h.key(char_key(U'w'));
  f.h.pump();
  ASSERT_FALSE(f.h.tasks.calls.empty());
  EXPECT_EQ(f.h.tasks.calls.back(), "save");
}

TEST(RunnersView, KeysThatOpenLayersAndSave) {
  RunnersFixture f;
  f.path() = {"live_state"};
  f.h.app.data.config_draft->daemon.log_level = "warn";  // something to save
  f.h.key(char_key(U'w'));
  f.h.pump();
  ASSERT_FALSE(f.h.tasks.calls.empty());
  EXPECT_EQ(f.h.tasks.calls.back(), "save");
  f.h.key(char_key(U'd', mods::kControl));
  f.h.key(char_key(U'a', mods::kControl));
  f.h.pump();
  EXPECT_TRUE(f.h.app.overlays.empty()) << "Ctrl+D and Ctrl+A do nothing here";
  f.h.key(char_key(U'd'));
  f.h.pump();
  ASSERT_EQ(f.h.app.overlays.size(), 1u);
  EXPECT_NE(f.h.render().find("Remove runner alpha?"), std::string::npos);
  f.h.key(char_key(U'Y'));
  f.h.pump();
  EXPECT_TRUE(f.h.app.overlays.empty());
  ASSERT_FALSE(f.h.tasks.calls.empty());
  EXPECT_EQ(f.h.tasks.calls.back(), "remove alpha");
  f.h.key(char_key(U'a'));
  f.h.pump();
  ASSERT_EQ(f.h.app.overlays.size(), 1u);
  EXPECT_NE(f.h.render().find(
                "Working dir  " +
                util::path_to_utf8(std::filesystem::path("/home/u/.cache/korvel") / "runner-new")),
            std::string::npos);
}

TEST(RunnersView, PickerStripAndRelativeTime) {
  RunnersFixture f;
  set_tui_tab(f.h.app, TuiTab::kRuns);
  f.h.pump();
  const auto rows = f.h.rows();
  EXPECT_EQ(rows[3], border_row("┌ Runners (1/2) ", 100));
  EXPECT_EQ(rows[4],
            "│" + pad(" 1. alpha    2. beta      [<] prev  [>] next  [Alt+1..9] jump", 98) + "│");

  const auto now = util::Timestamp::from_unix(100'000);
  struct Case {
    std::optional<std::int64_t> ago_ms;
    std::string text;
  } cases[] = {{std::nullopt, "(none)"},   {0, "0s ago"},
               {59'000, "59s ago"},        {60'000, "1m 0s ago"},
               {3'599'000, "59m 59s ago"}, {3'600'000, "1h0m ago"},
               {90'000'000, "25h0m ago"},  {-500, "0s ago"},
               {-1'000, "in the future?"}};
  for (const Case& c : cases) {
    std::optional<util::Timestamp> at;
    if (c.ago_ms) at = now - std::chrono::milliseconds(*c.ago_ms);
    EXPECT_EQ(format_relative_time(at, now), c.text);
  }
}

}  // namespace
}  // namespace korvel::tui

namespace korvel::tui {
namespace {

// One runner order everywhere (config.toml's), and the picker keys drawn over
// Runs and Approvals work there.
TEST(RunnersView, OneRunnerOrderAndThePickerKeysWorkWhereTheyAreDrawn) {
  RunnersFixture f;
  // The daemon reports beta first; the list follows the file, as Alt+N does.
  std::reverse(f.status.runners.begin(), f.status.runners.end());
  f.h.queue->post(ev::StatusLoaded{f.status});
  f.h.pump();
  auto rows = f.h.rows();
  EXPECT_TRUE(rows[4].starts_with("│▶ alpha ")) << rows[4];
  EXPECT_TRUE(rows[5].starts_with("│  beta  ")) << rows[5];

  for (TuiTab tab : {TuiTab::kRuns, TuiTab::kApprovals}) {
    f.h.app.tab = tab;
    f.h.key(char_key(U'1'));  // to General and back: the path is empty here
    set_tui_tab(f.h.app, tab);
    f.h.pump();
    ASSERT_EQ(selected_runner_name(f.h.app.data), "alpha");
    EXPECT_NE(f.h.render().find("[<] prev  [>] next  [Alt+1..9] jump"), std::string::npos);
    f.h.key(char_key(U'>'));
    f.h.pump();
    EXPECT_EQ(selected_runner_name(f.h.app.data), "beta") << tab_title(tab);
    f.h.key(char_key(U'1', mods::kAlt));
    f.h.pump();
    EXPECT_EQ(selected_runner_name(f.h.app.data), "alpha") << tab_title(tab);
    // With the focus in the tab's list too.
    focus_path(f.h.app, tab) = {tab == TuiTab::kRuns ? "recent_runs" : "pending"};
    f.h.key(char_key(U'2', mods::kAlt));
    f.h.pump();
    EXPECT_EQ(selected_runner_name(f.h.app.data), "beta") << tab_title(tab);
    f.h.key(char_key(U'<'));
    f.h.pump();
    EXPECT_EQ(selected_runner_name(f.h.app.data), "alpha") << tab_title(tab);
    focus_path(f.h.app, tab).clear();
  }
}

}  // namespace
}  // namespace korvel::tui
