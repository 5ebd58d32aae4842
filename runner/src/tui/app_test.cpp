// Headless App tests: events fed through the router and the loop's handlers,
// frames rendered into a buffer and compared as text.
#include "tui/app.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "tui/help_overlay.h"
#include "tui/key_router.h"
#include "tui/main_loop.h"
#include "tui/test_harness.h"
#include "util/path_text.h"

namespace korvel::tui {
namespace {

TEST(App, FirstFrameSnapshot) {
  Harness h;
  const auto rows = h.rows();
  ASSERT_EQ(rows.size(), 30u);
  EXPECT_EQ(
      rows[0], "┌ Korvel Runner " + std::string() + [] {
        std::string s;
        for (int i = 0; i < 83; ++i) s += "─";
        return s;
      }() + "┐");
  EXPECT_EQ(rows[1], "│" + pad(" General │ Runners │ Runs │ Approvals ", 98) + "│");
  // No configuration loaded yet: the General tab waits for it.
  EXPECT_EQ(
      rows[3], "┌ Register with cloud " + [] {
        std::string s;
        for (int i = 0; i < 77; ++i) s += "─";
        return s;
      }() + "┐");
  // The footer names the keys that act here: no runner keys on General.
  EXPECT_EQ(rows[29], pad(" [1]General [2]Runners [3]Runs [4]Approvals  ←/→ tabs  ↓ enter  r "
                          "refresh  ?help  q exit ",
                          100));
  for (const auto& [tab, runners, shown] :
       {std::tuple{TuiTab::kGeneral, 2, false}, std::tuple{TuiTab::kRuns, 1, false},
        std::tuple{TuiTab::kRuns, 2, true}, std::tuple{TuiTab::kRunners, 2, true},
        std::tuple{TuiTab::kApprovals, 2, true}}) {
    Harness other(tab);
    other.app.data.config_draft = config_with_runners(
        runners == 2 ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{"a"});
    const std::string footer = other.rows().back();
    EXPECT_EQ(footer.find("</> runner") != std::string::npos, shown)
        << tab_title(tab) << " " << runners << ": " << footer;
  }
  // The selected title is bold and reversed, its padding is not; the footer is dim.
  kit::Buffer b(kit::Rect{0, 0, 100, 30});
  Frame f{b, b.area()};
  render_tui_frame(h.app, f);
  EXPECT_EQ(b.at(2, 1).style.add, kit::effects::kBold | kit::effects::kReversed);
  EXPECT_EQ(b.at(1, 1).style.add, 0);
  EXPECT_EQ(b.at(11, 1).style.add, 0);
  EXPECT_EQ(b.at(5, 29).style.add, kit::effects::kDim);
  EXPECT_FALSE(f.cursor.has_value());
}

TEST(App, TabKeysSwitchAndPostRefresh) {
  struct Case {
    std::vector<kit::KeyEvent> keys;
    TuiTab expected;
  };
  const std::vector<Case> cases = {
      {{code_key(KeyCode::kTab)}, TuiTab::kRunners},
      {{code_key(KeyCode::kBackTab)}, TuiTab::kApprovals},
      {{char_key(U'l'), char_key(U'l')}, TuiTab::kRuns},
      {{char_key(U'h')}, TuiTab::kApprovals},
      {{code_key(KeyCode::kRight)}, TuiTab::kRunners},
      {{code_key(KeyCode::kLeft)}, TuiTab::kApprovals},
      {{char_key(U'3')}, TuiTab::kRuns},
      {{char_key(U'4'), char_key(U'1')}, TuiTab::kGeneral},
      {{char_key(U'5')}, TuiTab::kGeneral},
      {{char_key(U'3', mods::kAlt)}, TuiTab::kGeneral},
  };
  for (const Case& c : cases) {
    Harness h;
    for (const auto& k : c.keys) h.key(k);
    EXPECT_EQ(h.app.tab, c.expected);
    const auto kinds = h.pump();
    if (c.expected != TuiTab::kGeneral || c.keys.size() > 1) {
      EXPECT_NE(std::find(kinds.begin(), kinds.end(), kRefresh), kinds.end());
    }
  }
}

TEST(App, SetTabToTheCurrentTabPostsNothing) {
  Harness h(TuiTab::kRuns);
  h.frames_asked();
  set_tui_tab(h.app, TuiTab::kRuns);
  EXPECT_TRUE(h.pump().empty());
  EXPECT_EQ(h.frames_asked(), 0u);
}

TEST(App, ApprovalsFocusWalk) {
  Harness h(TuiTab::kApprovals);
  h.key(char_key(U'a'));  // bound nowhere, no focus yet: nothing
  EXPECT_TRUE(h.pump().empty());
  h.key(code_key(KeyCode::kDown));
  EXPECT_EQ(focus_path(h.app, TuiTab::kApprovals), (FocusPath{"pending"}));
  EXPECT_EQ(h.rows()[29],
            pad(" Approvals › pending    ←/→/↑/↓ move  ↵ enter  Esc back  ?help  q exit ", 100));
  h.key(code_key(KeyCode::kRight));
  EXPECT_EQ(focus_path(h.app, TuiTab::kApprovals), (FocusPath{"detail"}));
  h.key(code_key(KeyCode::kRight));  // no neighbour: goes to the view, which ignores it
  h.key(code_key(KeyCode::kEnter));  // detail is not enterable
  EXPECT_EQ(focus_path(h.app, TuiTab::kApprovals), (FocusPath{"detail"}));
  EXPECT_EQ(h.app.tab, TuiTab::kApprovals);  // Left/Right never switch tabs with a focus path
  h.key(code_key(KeyCode::kLeft));
  h.key(code_key(KeyCode::kLeft));
  EXPECT_EQ(h.app.tab, TuiTab::kApprovals);
  h.key(char_key(U'h'));  // the letter still switches
  EXPECT_EQ(h.app.tab, TuiTab::kRuns);
  h.key(char_key(U'4'));
  h.key(code_key(KeyCode::kEsc));
  EXPECT_TRUE(focus_path(h.app, TuiTab::kApprovals).empty());
}

TEST(App, FocusPathIsCutBackWhenItsNodesGo) {
  TabViews views = default_tab_views();
  views[1] = std::make_unique<ProbeView>(
      TuiTab::kRunners, std::vector<KeyContext>{},
      std::vector<FocusNode>{
          FocusNode::group("settings", 0, true, {FocusNode::leaf("name", 0, true)}),
          FocusNode::leaf("list", 1, true)});
  Harness h(TuiTab::kRunners, std::move(views));
  focus_path(h.app, TuiTab::kRunners) = {"settings", "gone", "deeper"};
  h.key(char_key(U'z'));
  EXPECT_EQ(focus_path(h.app, TuiTab::kRunners), (FocusPath{"settings"}));
  h.key(code_key(KeyCode::kDown));  // row 1 sibling
  EXPECT_EQ(focus_path(h.app, TuiTab::kRunners), (FocusPath{"list"}));
  h.key(code_key(KeyCode::kUp));
  h.key(code_key(KeyCode::kEnter));  // enterable container with a child: descend
  EXPECT_EQ(focus_path(h.app, TuiTab::kRunners), (FocusPath{"settings", "name"}));
}

TEST(App, TextEntryLetsOnlyControlKeysReachGlobal) {
  TabViews views = default_tab_views();
  auto probe =
      std::make_unique<ProbeView>(TuiTab::kRunners, std::vector<KeyContext>{KeyContext::kTextEntry},
                                  std::vector<FocusNode>{FocusNode::leaf("field", 0, true)});
  ProbeView* view = probe.get();
  view->consume = true;
  views[1] = std::move(probe);
  Harness h(TuiTab::kRunners, std::move(views));
  h.key(char_key(U'q'));
  h.key(char_key(U'c', mods::kControl));
  EXPECT_EQ(view->seen, (std::vector<std::string>{"Char('q')"}));
  EXPECT_EQ(h.pump(), (std::vector<std::size_t>{kQuit}));  // no exit confirmation installed: Quit
}

TEST(App, ListContextRunnerKeys) {
  TabViews views = default_tab_views();
  views[1] = std::make_unique<ProbeView>(
      TuiTab::kRunners, std::vector<KeyContext>{KeyContext::kList}, std::vector<FocusNode>{});
  Harness h(TuiTab::kRunners, std::move(views));
  h.app.data.config_draft = config_with_runners({"a", "b", "c"});
  h.app.data.selected_runner = "b";
  h.key(char_key(U'5', mods::kAlt));  // index 4: posted, then ignored
  h.pump();
  EXPECT_EQ(h.app.data.selected_runner, "b");
  h.key(char_key(U'3', mods::kAlt));
  h.pump();
  EXPECT_EQ(h.app.data.selected_runner, "c");
  EXPECT_EQ(h.app.data.ipc_runner, "c");
  EXPECT_FALSE(h.app.data.suppress_approval_jump);  // the approvals are every runner's
  h.key(char_key(U'>'));                            // wraps to the first
  h.pump();
  EXPECT_EQ(h.app.data.selected_runner, "a");
  h.key(char_key(U','));
  h.pump();
  EXPECT_EQ(h.app.data.selected_runner, "c");
}

TEST(App, RunnerSelection) {
  Harness h;
  select_runner_at_offset(h.app, 1);  // no draft: nothing
  EXPECT_TRUE(h.pump().empty());
  h.app.data.config_draft = config_with_runners({"only"});
  select_runner_at_offset(h.app, 1);
  EXPECT_TRUE(h.pump().empty());
  h.app.data.config_draft = config_with_runners({"a", "b"});
  h.app.data.selected_runner = "b";
  select_runner_at_offset(h.app, 1);
  auto e = h.queue->try_take();
  ASSERT_TRUE(e && e->index() == kSelectRunner);
  EXPECT_EQ(std::get<ev::SelectRunner>(*e).index, 0u);
  h.app.data.selected_runner = "removed";
  EXPECT_EQ(selected_runner_name(h.app.data), "a");
  sync_selected_runner(h.app.data);
  EXPECT_EQ(h.app.data.selected_runner, "a");
  EXPECT_FALSE(select_runner_by_name(h.app.data, "zz"));
  EXPECT_EQ(h.app.data.selected_runner, "a");
}

TEST(App, PickerRowOnlyOnRunsAndApprovalsWithTwoRunners) {
  Harness h(TuiTab::kRuns);
  int picker_draws = 0;
  h.app.hooks.render_runner_picker = [&](const kit::Rect& r, kit::Buffer&, const AppData&) {
    ++picker_draws;
    EXPECT_EQ(r, (kit::Rect{0, 3, 100, 3}));
  };
  h.render();
  EXPECT_EQ(picker_draws, 0);
  h.app.data.config_draft = config_with_runners({"a", "b"});
  const auto rows = h.rows();
  EXPECT_EQ(picker_draws, 1);
  EXPECT_EQ(rows[6].substr(0, std::string("┌ Recent runs ").size()),
            "┌ Recent runs ");  // the body moved down
  h.app.tab = TuiTab::kGeneral;
  h.render();
  EXPECT_EQ(picker_draws, 1);
}

TEST(App, ApprovalsGrowthRingsAndJumpsOnce) {
  Harness h(TuiTab::kRuns);
  auto approvals = [](std::size_t n) {
    std::vector<ipc::ApprovalRecord> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i].approval_id = "ap" + std::to_string(i);
    return v;
  };
  h.queue->post(ev::ApprovalsLoaded{approvals(2)});
  const auto kinds = h.pump();
  EXPECT_EQ(h.bells, 1);
  EXPECT_EQ(h.app.tab, TuiTab::kApprovals);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), kRefresh), 0);  // switched directly
  EXPECT_EQ(h.app.data.approvals_seen, 2u);
  // Shrinking, or growth on the first result after a runner change: neither.
  h.app.tab = TuiTab::kRuns;
  h.queue->post(ev::ApprovalsLoaded{approvals(1)});
  h.pump();
  h.app.data.suppress_approval_jump = true;
  h.queue->post(ev::ApprovalsLoaded{approvals(3)});
  h.pump();
  EXPECT_EQ(h.bells, 1);
  EXPECT_EQ(h.app.tab, TuiTab::kRuns);
  EXPECT_FALSE(h.app.data.suppress_approval_jump);
  h.queue->post(ev::ApprovalsLoaded{FetchError{"daemon closed IPC"}});
  h.pump();
  EXPECT_EQ(h.app.data.status_error, "approvals: daemon closed IPC");
  EXPECT_EQ(h.app.data.approvals.size(), 3u);
  // One resolved elsewhere and a new one in the same poll: the count stays,
  // the new id rings and jumps all the same.
  auto changed = approvals(3);
  changed[0].approval_id = "ap-new";
  h.queue->post(ev::ApprovalsLoaded{changed});
  h.pump();
  EXPECT_EQ(h.bells, 2);
  EXPECT_EQ(h.app.tab, TuiTab::kApprovals);
  // The same ids again, in another order: nothing new.
  h.app.tab = TuiTab::kRuns;
  std::reverse(changed.begin(), changed.end());
  h.queue->post(ev::ApprovalsLoaded{changed});
  h.pump();
  EXPECT_EQ(h.bells, 2);
  EXPECT_EQ(h.app.tab, TuiTab::kRuns);
}

// A key typed for one place must never answer an approval the user has not
// seen: no jump while a text field or a box takes the keys, and after a jump
// the first key that would decide only focuses the list.
TEST(App, ApprovalJumpNeverTurnsTypingIntoADecision) {
  auto approvals = [](std::size_t n) {
    std::vector<ipc::ApprovalRecord> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i].approval_id = "ap" + std::to_string(i);
    return v;
  };
  auto decisions = [](const Harness& h) {
    return std::count_if(h.tasks.calls.begin(), h.tasks.calls.end(),
                         [](const std::string& c) { return c.starts_with("decide"); });
  };
  {
    TabViews views = default_tab_views();
    auto typing = std::make_unique<ProbeView>(
        TuiTab::kGeneral, std::vector<KeyContext>{KeyContext::kTextEntry},
        std::vector<FocusNode>{FocusNode::leaf("f", 0, true)});
    ProbeView* field = typing.get();
    views[0] = std::move(typing);
    Harness h(TuiTab::kGeneral, std::move(views));
    h.app.focus_paths[TuiTab::kApprovals] = {"pending"};  // focused on an earlier visit
    h.app.focus_paths[TuiTab::kGeneral] = {"f"};
    h.queue->post(ev::ApprovalsLoaded{approvals(1)});
    h.pump();
    EXPECT_EQ(h.bells, 1);
    EXPECT_EQ(h.app.tab, TuiTab::kGeneral);
    EXPECT_NE(h.rows()[1].find("Approvals (1)"), std::string::npos) << h.rows()[1];
    h.key(char_key(U'd'));
    h.pump();
    EXPECT_EQ(field->seen, std::vector<std::string>{"Char('d')"});
    EXPECT_EQ(decisions(h), 0);
  }
  {
    Harness h(TuiTab::kRuns);
    h.app.overlays.push_back(std::make_unique<HelpOverlay>());
    h.queue->post(ev::ApprovalsLoaded{approvals(1)});
    h.pump();
    EXPECT_EQ(h.bells, 1);
    EXPECT_EQ(h.app.tab, TuiTab::kRuns);
  }
  {
    Harness h(TuiTab::kRuns);
    h.app.focus_paths[TuiTab::kApprovals] = {"pending"};
    h.queue->post(ev::ApprovalsLoaded{approvals(1)});
    h.pump();
    ASSERT_EQ(h.app.tab, TuiTab::kApprovals);
    h.key(char_key(U'd'));  // meant for the Runs tab
    h.pump();
    EXPECT_EQ(decisions(h), 0);
    EXPECT_EQ(h.app.focus_paths[TuiTab::kApprovals], FocusPath{"pending"});
    h.key(char_key(U'd'));  // now seen: it declines
    h.pump();
    EXPECT_EQ(decisions(h), 1);
  }
  // Only the deciding keys are held back: any other key acts at once, and a
  // deciding key after it is still held back once.
  struct AfterJump {
    kit::KeyEvent key;
    TuiTab tab;
    std::size_t layers;
  };
  for (const AfterJump& c :
       {AfterJump{char_key(U'3'), TuiTab::kRuns, 0}, AfterJump{char_key(U'1'), TuiTab::kGeneral, 0},
        AfterJump{char_key(U'?'), TuiTab::kApprovals, 1},
        AfterJump{code_key(KeyCode::kTab), TuiTab::kGeneral, 0}}) {
    Harness h(TuiTab::kRuns);
    h.queue->post(ev::ApprovalsLoaded{approvals(1)});
    h.pump();
    ASSERT_EQ(h.app.tab, TuiTab::kApprovals);
    h.key(c.key);
    h.pump();
    EXPECT_EQ(h.app.tab, c.tab) << kit::describe(c.key);
    EXPECT_EQ(h.app.overlays.size(), c.layers) << kit::describe(c.key);
    if (c.tab != TuiTab::kApprovals) continue;
    h.app.overlays.clear();
    h.key(char_key(U'a'));
    h.pump();
    EXPECT_EQ(decisions(h), 0) << kit::describe(c.key);
  }
  // A key the tab itself handles is the user at work in it: the hold ends,
  // and the decision key after it decides.
  for (const kit::KeyEvent& moved :
       {code_key(KeyCode::kDown), code_key(KeyCode::kUp), char_key(U'j'), char_key(U'k'),
        code_key(KeyCode::kPageDown), code_key(KeyCode::kPageUp), code_key(KeyCode::kHome),
        code_key(KeyCode::kEnd), code_key(KeyCode::kEsc)}) {
    Harness h(TuiTab::kRuns);
    h.queue->post(ev::ApprovalsLoaded{approvals(2)});
    h.pump();
    ASSERT_EQ(h.app.tab, TuiTab::kApprovals);
    h.key(moved);
    h.pump();
    h.key(char_key(U'a'));
    h.pump();
    EXPECT_EQ(decisions(h), 1) << kit::describe(moved);
  }
}

// Why the data may be stale is drawn: a line above the footer while
// config.toml cannot be read or the daemon does not answer.
TEST(App, ErrorBannerAboveTheFooter) {
  Harness h(TuiTab::kRuns);
  auto rows = h.rows(80, 24);
  EXPECT_TRUE(rows[22].starts_with("└")) << rows[22];  // the body reaches the footer
  h.app.data.config_error = "parsing config.toml: line 3: expected '='";
  h.app.data.status_error = "status: connecting to runner IPC at " +
                            util::path_to_utf8(h.app.data.socket_path) +
                            ": Connection refused (os error 111)";
  rows = h.rows(80, 24);
  // Too long for the line: the socket's folder goes, then the middle, so
  // that what failed and why both show.
  EXPECT_TRUE(rows[22].starts_with(" ✗ parsing config.toml: li")) << rows[22];
  EXPECT_TRUE(rows[22].ends_with("…IPC at " +
                                 util::path_to_utf8(h.app.data.socket_path.filename()) +
                                 ": Connection refused (os error 111)"))
      << rows[22];
  EXPECT_EQ(kit::text_width(rows[22]), 80u);
  EXPECT_TRUE(rows[21].starts_with("└")) << rows[21];
  EXPECT_TRUE(rows[23].starts_with(" [1]General")) << rows[23];
  h.app.data.config_error.reset();
  h.app.data.status_error.reset();
  rows = h.rows(80, 24);
  EXPECT_TRUE(rows[22].starts_with("└")) << rows[22];
}

// However narrow the screen, the footer ends with the keys to help and to
// exit; the other hints give way.
TEST(App, TheFooterAlwaysShowsHelpAndExit) {
  for (const FocusPath& path : {FocusPath{}, FocusPath{"recent_runs"}}) {
    for (std::uint16_t width : {40, 60, 80, 100, 200}) {
      Harness h(TuiTab::kRuns);
      h.app.focus_paths[TuiTab::kRuns] = path;
      h.app.data.saving = width == 80;
      const std::string footer = h.rows(width, 24)[23];
      std::string trimmed = footer.substr(0, footer.find_last_not_of(' ') + 1);
      EXPECT_TRUE(trimmed.ends_with("?help  q exit")) << width << ": " << footer;
      EXPECT_LE(kit::text_width(footer), width);
      if (width >= 100 && path.empty()) {
        EXPECT_NE(footer.find("r refresh"), std::string::npos) << footer;
      }
    }
  }
}

TEST(App, LoadsStartOnlyWhenNotInFlight) {
  Harness h(TuiTab::kRuns);
  h.queue->post(ev::Refresh{});
  h.queue->post(ev::LoadAll{});
  h.pump();
  EXPECT_EQ(h.tasks.calls,
            (std::vector<std::string>{"status", "approvals", "service", "config", "runs"}));
  h.queue->post(ev::StatusLoaded{FetchError{"no daemon"}});
  h.queue->post(ev::LoadAll{});
  h.pump();
  EXPECT_EQ(h.tasks.calls.back(), "status");
  EXPECT_EQ(h.tasks.calls.size(), 6u);
  EXPECT_EQ(h.app.data.status_error, "status: no daemon");
  h.tasks.calls.clear();
  h.app.tab = TuiTab::kGeneral;
  h.queue->post(ev::Refresh{});
  h.pump();
  EXPECT_EQ(h.tasks.calls, (std::vector<std::string>{"status", "approvals", "service", "config"}));
}

TEST(App, ResultHandlers) {
  Harness h(TuiTab::kRuns);
  std::vector<ipc::RunSummary> runs(2);
  runs[1].run_id = uuid_n(7);
  h.queue->post(ev::RunsLoaded{runs});
  h.queue->post(ev::RunsLoaded{FetchError{"ignored"}});
  h.queue->post(ev::ServiceStateLoaded{std::string()});
  h.pump();
  EXPECT_EQ(h.app.data.runs.size(), 2u);
  EXPECT_EQ(h.app.data.service_state, "unknown");
  h.queue->post(ev::ServiceStateLoaded{FetchError{"no task"}});
  h.pump();
  EXPECT_EQ(h.app.data.service_state, "error: no task");

  // No config.toml: the register form opens with the host name.
  h.queue->post(ev::ConfigLoaded{std::optional<config::Config>{}});
  h.pump();
  ASSERT_TRUE(h.app.data.register_form.has_value());
  EXPECT_EQ(h.app.data.register_form->host_label.text, "build-host");
  EXPECT_EQ(h.app.data.register_form->host_label.cursor, 10u);
  EXPECT_EQ(h.app.data.register_form->token.placeholder, "paste enrollment token");
  EXPECT_TRUE(h.app.data.register_form->token.secret);
  h.queue->post(
      ev::RegistrationDone{ActionReport{"reload failed", "stopped", std::nullopt, false}, {}});
  h.pump();
  EXPECT_EQ(h.app.data.register_form->error,
            "service did not reach cloud-connected state — check footer banner for detail");

  // A config arrives: the form closes; a later reload keeps the edited draft.
  h.queue->post(ev::ConfigLoaded{std::optional<config::Config>{config_with_runners({"a"})}});
  h.pump();
  EXPECT_FALSE(h.app.data.register_form.has_value());
  EXPECT_EQ(h.app.data.ipc_runner, "a");
  h.app.data.config_draft->runner[0].name = "edited";
  h.queue->post(ev::ConfigLoaded{std::optional<config::Config>{config_with_runners({"a", "b"})}});
  h.pump();
  EXPECT_EQ(h.app.data.config_draft->runner[0].name, "edited");
  EXPECT_EQ(h.app.data.config_saved->runner.size(), 2u);
  EXPECT_TRUE(config_is_dirty(h.app.data));
  h.queue->post(ev::DiscardEdits{});
  h.pump();
  EXPECT_EQ(h.app.data.config_draft, h.app.data.config_saved);
}

// Another writer leaves config.toml unreadable (or empty: that does not read
// either) for a while: the edit stays, still unsaved, and the next good read
// is taken in beside it.
TEST(App, AnEditOutlivesAnUnreadableFile) {
  Harness h(TuiTab::kGeneral);
  const config::Config base = config_with_runners({});
  h.queue->post(ev::ConfigLoaded{std::optional<config::Config>{base}});
  h.pump();
  h.app.data.config_draft->daemon.auto_update = !base.daemon.auto_update;
  for (int bad = 0; bad < 3; ++bad) {
    h.queue->post(ev::ConfigLoaded{FetchError{"parsing config.toml: missing field `version`"}});
    h.pump();
    EXPECT_EQ(h.app.data.config_draft->daemon.auto_update, !base.daemon.auto_update) << bad;
    EXPECT_TRUE(config_is_dirty(h.app.data)) << bad;
    EXPECT_EQ(h.app.data.config_error, "parsing config.toml: missing field `version`");
  }
  config::Config restored = base;
  restored.daemon.log_level = "debug";  // the other writer's own change
  h.queue->post(ev::ConfigLoaded{std::optional<config::Config>{restored}});
  h.pump();
  EXPECT_FALSE(h.app.data.config_error.has_value());
  EXPECT_EQ(h.app.data.config_draft->daemon.auto_update, !base.daemon.auto_update);
  EXPECT_EQ(h.app.data.config_draft->daemon.log_level, "debug");
  EXPECT_TRUE(h.app.data.config_saved == restored);
  EXPECT_TRUE(config_is_dirty(h.app.data));
  h.queue->post(ev::SaveConfig{});
  h.pump();
  ASSERT_EQ(h.tasks.saves.size(), 1u) << h.app.data.save_error.value_or("");
  EXPECT_TRUE(h.tasks.saves[0].second == restored) << "the base of the save is the file's";
}

// The decision goes to the approval's own runner; when that is not known for
// sure (no id, an id no runner or two runners report) to none, so that the
// daemon finds the approval wherever it waits, never to the selected runner.
TEST(App, DecideApprovalPicksTheApprovalsOwnRunner) {
  Harness h;
  h.app.data.ipc_runner = "picked";
  ipc::StatusSnapshot s;
  s.runners.resize(4);
  s.runners[0].runner_id = uuid_n(5);
  s.runners[0].name = "by-id";
  s.runners[1].runner_id = uuid_n(7);
  s.runners[1].name = "twin-1";
  s.runners[2].runner_id = uuid_n(7);
  s.runners[2].name = "twin-2";
  s.runners[3].runner_id = uuid_n(8);
  s.runners[3].name = "last";
  h.app.data.status = s;
  h.queue->post(ev::DecideApproval{"x", util::Uuid{}, model::ApprovalDecision::Accept});
  h.queue->post(ev::DecideApproval{"y", uuid_n(5), model::ApprovalDecision::Decline});
  h.queue->post(ev::DecideApproval{"z", uuid_n(6), model::ApprovalDecision::Decline});
  h.queue->post(ev::DecideApproval{"w", uuid_n(7), model::ApprovalDecision::Decline});
  h.pump();
  EXPECT_EQ(h.tasks.calls, (std::vector<std::string>{"decide x (none)", "decide y by-id",
                                                     "decide z (none)", "decide w (none)"}));
  EXPECT_TRUE(h.app.data.approvals_loading);
}

// An approval of a runner that is not selected rings, counts and jumps, and
// its runner becomes the selected one.
TEST(App, AnApprovalOfAnotherRunnerRingsJumpsAndSelectsIt) {
  Harness h(TuiTab::kRuns);
  h.queue->post(ev::ConfigLoaded{std::optional<config::Config>{config_with_runners({"a", "b"})}});
  ipc::StatusSnapshot s;
  s.runners.resize(2);
  s.runners[0].runner_id = uuid_n(1);
  s.runners[0].name = "a";
  s.runners[1].runner_id = uuid_n(2);
  s.runners[1].name = "b";
  h.queue->post(ev::StatusLoaded{s});
  h.pump();
  ASSERT_EQ(h.app.data.selected_runner, "a");
  ipc::ApprovalRecord theirs;
  theirs.approval_id = "ap-b";
  theirs.runner_id = uuid_n(2);
  h.queue->post(ev::ApprovalsLoaded{std::vector<ipc::ApprovalRecord>{theirs}});
  h.pump();
  EXPECT_EQ(h.bells, 1);
  EXPECT_EQ(h.app.tab, TuiTab::kApprovals);
  EXPECT_EQ(h.app.data.selected_runner, "b");
  EXPECT_EQ(h.app.data.ipc_runner, "b");
  EXPECT_NE(h.rows()[1].find("Approvals (1)"), std::string::npos) << h.rows()[1];
  EXPECT_NE(h.render().find("[b]  CommandExecution"), std::string::npos) << h.render();
}

ipc::RunSummary run_at(std::uint8_t id, std::int64_t unix, std::string status,
                       std::optional<std::string> title) {
  ipc::RunSummary r;
  r.run_id = uuid_n(id);
  r.started_at = util::Timestamp::from_unix(unix);
  r.status = std::move(status);
  r.title = std::move(title);
  return r;
}

TEST(RunsView, SnapshotKeysAndReload) {
  Harness h(TuiTab::kRuns);
  // 2026-12-31T23:59:00Z, 2026-01-02T03:04:05Z, 2026-06-15T12:00:00Z.
  std::vector<ipc::RunSummary> runs{run_at(1, 1798761540, "completed", "fix the build"),
                                    run_at(2, 1767323045, "failed", std::nullopt),
                                    run_at(3, 1781524800, "cancelled-by-user", "long status")};
  h.queue->post(ev::RunsLoaded{runs});
  h.pump();
  auto rows = h.rows();
  EXPECT_EQ(rows[3], border_row("┌ Recent runs ", 100));
  EXPECT_EQ(rows[4], "│" + pad("12-31 23:59  completed  fix the build", 98) + "│");
  EXPECT_EQ(rows[5], "│" + pad("01-02 03:04     failed  (no title)", 98) + "│");
  EXPECT_EQ(rows[6], "│" + pad("06-15 12:00  cancelled-by-user  long status", 98) + "│");
  EXPECT_EQ(rows[7], "│" + pad("", 98) + "│");

  auto reversed_at = [&h](std::uint16_t y) {
    kit::Buffer b(kit::Rect{0, 0, 100, 30});
    Frame f{b, b.area()};
    render_tui_frame(h.app, f);
    return (b.at(3, y).style.add & kit::effects::kReversed) != 0;
  };
  // The first Down focuses the box and selects nothing; then j/k wrap.
  h.key(code_key(KeyCode::kDown));
  EXPECT_EQ(focus_path(h.app, TuiTab::kRuns), (FocusPath{"recent_runs"}));
  h.key(char_key(U'j'));  // from no selection: row 1
  EXPECT_TRUE(reversed_at(5));
  h.key(char_key(U'j'));
  h.key(char_key(U'j'));  // last to first
  EXPECT_TRUE(reversed_at(4));
  EXPECT_FALSE(reversed_at(5));
  h.key(char_key(U'k'));  // first to last
  EXPECT_TRUE(reversed_at(6));
  // A new run on top: the highlight stays on run 3, one row lower.
  runs.insert(runs.begin(), run_at(9, 1798761600, "running", "new"));
  h.queue->post(ev::RunsLoaded{runs});
  h.pump();
  EXPECT_TRUE(reversed_at(7));
  // Run 3 gone and the list shorter: clamped to the last row.
  h.queue->post(ev::RunsLoaded{std::vector<ipc::RunSummary>{runs[0], runs[1]}});
  h.pump();
  EXPECT_TRUE(reversed_at(5));
}

struct ApprovalsFixture {
  Harness h{TuiTab::kApprovals};
  ApprovalsFixture() {
    ipc::StatusSnapshot s;
    s.runners.resize(1);
    s.runners[0].runner_id = uuid_n(5);
    s.runners[0].name = "alpha";
    h.queue->post(ev::StatusLoaded{s});
    ipc::ApprovalRecord known;
    known.approval_id = "ap-1";
    known.runner_id = uuid_n(5);
    known.run_id = uuid_n(9);
    known.kind = ipc::ApprovalKind::CommandExecution;
    known.payload = nlohmann::json::parse(R"({"command":["ls","-l"],"cwd":{"path":"/w"}})");
    known.reason = "needs a listing";
    known.requested_at = util::Timestamp::from_unix(1798761599);  // 23:59:59
    ipc::ApprovalRecord stranger;
    stranger.approval_id = "ap-2";
    stranger.runner_id = uuid_n(6);
    stranger.kind = ipc::ApprovalKind::NetworkAccess;
    stranger.requested_at = util::Timestamp::from_unix(1798761600);
    h.queue->post(ev::ApprovalsLoaded{std::vector<ipc::ApprovalRecord>{known, stranger}});
    h.pump();
    (void)h.render();  // the UI draws before the user answers
  }
};

TEST(ApprovalsView, Snapshot) {
  ApprovalsFixture fx;
  Harness& h = fx.h;
  auto rows = h.rows();
  // 40 % / 60 % of 100 columns.
  EXPECT_EQ(rows[3], border_row("┌ Pending ", 40) + border_row("┌ Detail ", 60));
  // The first entry is highlighted once the list arrives, so its detail shows.
  // What the request would do comes first.
  EXPECT_EQ(rows[4], "│" + pad("23:59:59  [alpha]  CommandExecution", 38) + "││" +
                         pad("command: ls -l", 58) + "│");
  EXPECT_EQ(rows[5],
            "│" + pad("00:00:00  [—]  NetworkAccess", 38) + "││" + pad("path: /w", 58) + "│");
  const std::vector<std::string> detail{
      "approval_id: ap-1",
      "runner: alpha",
      "run_id: 00000000-0000-0000-0000-000000000009",
      "kind: CommandExecution",
      "reason: needs a listing",
      "",
      "payload:",
      "{",
      "  \"command\": [",
      "    \"ls\",",
      "    \"-l\"",
      "  ],",
      "  \"cwd\": {",
      "    \"path\": \"/w\"",
      "  }",
      "}",
      "",
      "[a] Accept   [A] Accept for session   [d] Decline",
  };
  for (std::size_t i = 0; i < detail.size(); ++i) {
    const std::string& row = rows[6 + i];
    ASSERT_NE(row.find("││"), std::string::npos) << i;
    EXPECT_EQ(row.substr(row.find("││") + 6), pad(detail[i], 58) + "│") << i;
  }
  // The stranger's detail names its runner by id.
  h.key(code_key(KeyCode::kDown));
  h.key(char_key(U'j'));
  rows = h.rows();
  EXPECT_NE(rows[5].find("runner: 00000000-0000-0000-0000-000000000006"), std::string::npos);
  EXPECT_NE(rows[7].find("kind: NetworkAccess"), std::string::npos);
  EXPECT_EQ(rows[8].substr(rows[8].find("││") + 6), pad("reason: ", 58) + "│");

  // An empty list: nothing pending, the prompt and the hint.
  h.queue->post(ev::ApprovalsLoaded{std::vector<ipc::ApprovalRecord>{}});
  h.pump();
  rows = h.rows();
  EXPECT_EQ(rows[4],
            "│" + pad("", 38) + "││" + pad("Select an approval (j/k) to see details.", 58) + "│");
  EXPECT_EQ(rows[5].substr(rows[5].find("││") + 6), pad("", 58) + "│");
  EXPECT_NE(rows[6].find("[a] Accept   [A] Accept for session   [d] Decline"), std::string::npos);
}

TEST(ApprovalsView, DecisionKeysAndRefusal) {
  ApprovalsFixture fx;
  Harness& h = fx.h;
  h.key(code_key(KeyCode::kDown));  // focus "pending"; ap-1 is highlighted
  struct Case {
    char32_t key;
    const char* expect;
  } cases[] = {
      {U'a', "decide ap-1 alpha"}, {U'A', "decide ap-1 alpha"}, {U'd', "decide ap-1 alpha"}};
  std::vector<model::ApprovalDecision> sent;
  for (const auto& c : cases) {
    h.tasks.calls.clear();
    h.key(char_key(c.key));
    auto e = h.queue->try_take();
    ASSERT_TRUE(e.has_value());
    ASSERT_TRUE(std::holds_alternative<ev::DecideApproval>(*e));
    sent.push_back(std::get<ev::DecideApproval>(*e).decision);
    handle_app_event(h.app, std::move(*e), h.tasks, [] {});
    EXPECT_EQ(h.tasks.calls, (std::vector<std::string>{c.expect}));
  }
  EXPECT_EQ(sent, (std::vector<model::ApprovalDecision>{model::ApprovalDecision::Accept,
                                                        model::ApprovalDecision::AcceptForSession,
                                                        model::ApprovalDecision::Decline}));
  // With Ctrl or Alt they are no decision (Ctrl+D is the reflex for "leave").
  for (const kit::KeyEvent& k :
       {char_key(U'd', mods::kControl), char_key(U'a', mods::kControl), char_key(U'a', mods::kAlt),
        char_key(U'A', mods::kAlt), char_key(U'd', mods::kAlt),
        char_key(U'a', mods::kControl | mods::kAlt), char_key(U'a', mods::kMeta)}) {
    h.key(k);
    h.pump();
    EXPECT_EQ(h.tasks.calls, (std::vector<std::string>{"decide ap-1 alpha"})) << kit::describe(k);
  }
  // With "detail" focused j does not move the highlight, a still answers it.
  h.key(code_key(KeyCode::kRight));
  ASSERT_EQ(focus_path(h.app, TuiTab::kApprovals), (FocusPath{"detail"}));
  h.key(char_key(U'j'));
  h.pump();
  h.tasks.calls.clear();
  h.key(char_key(U'a'));
  h.pump();
  EXPECT_EQ(h.tasks.calls, (std::vector<std::string>{"decide ap-1 alpha"}));

  // The daemon refuses: the list arrives with the reason, which shows in red.
  std::vector<ipc::ApprovalRecord> still = h.app.data.approvals;
  h.queue->post(ev::ApprovalsLoaded{still, "decision not taken: approval ap-1 expired"});
  h.pump();
  EXPECT_FALSE(h.app.data.approvals_loading);
  auto rows = h.rows();
  std::size_t refusal_row = 0;
  for (std::size_t y = 0; y < rows.size(); ++y) {
    if (rows[y].find("✗ decision not taken: approval ap-1 expired") != std::string::npos)
      refusal_row = y;
  }
  ASSERT_NE(refusal_row, 0u);
  // A periodic load leaves the refusal; the next decision taken clears it.
  h.queue->post(ev::ApprovalsLoaded{still});
  h.pump();
  EXPECT_TRUE(h.app.data.approval_error.has_value());
  h.queue->post(ev::ApprovalsLoaded{std::vector<ipc::ApprovalRecord>{}, std::nullopt});
  h.pump();
  EXPECT_FALSE(h.app.data.approval_error.has_value());

  // Nothing selected: the keys are taken and nothing is posted.
  h.key(char_key(U'a'));
  EXPECT_FALSE(h.queue->try_take().has_value());
}

// A refusal is shown under the request it answered, never under another,
// and goes when its request leaves the list or a newer one arrives.
TEST(ApprovalsView, ARefusalBelongsToItsApproval) {
  ApprovalsFixture fx;
  Harness& h = fx.h;
  const std::vector<ipc::ApprovalRecord> both = h.app.data.approvals;  // ap-1, then another
  auto shows = [&](const char* text) {
    for (const std::string& row : h.rows()) {
      if (row.find(text) != std::string::npos) return true;
    }
    return false;
  };
  const char* kRefused = "✗ decision not taken: approval ap-1 expired";
  h.queue->post(ev::ApprovalsLoaded{both, "decision not taken: approval ap-1 expired", "ap-1"});
  h.pump();
  EXPECT_TRUE(shows(kRefused));
  h.key(code_key(KeyCode::kDown));
  h.key(char_key(U'j'));  // the other request: not its refusal
  EXPECT_FALSE(shows(kRefused));
  h.key(char_key(U'k'));
  EXPECT_TRUE(shows(kRefused));
  // Its request leaves (answered elsewhere): the refusal goes with it.
  h.queue->post(ev::ApprovalsLoaded{std::vector<ipc::ApprovalRecord>{both[1]}});
  h.pump();
  EXPECT_FALSE(h.app.data.approval_error.has_value());

  // A refusal for a request already gone stays while nothing newer came,
  // and goes with the next new request.
  const char* kGone = "✗ decision not taken: already resolved";
  h.queue->post(ev::ApprovalsLoaded{std::vector<ipc::ApprovalRecord>{},
                                    "decision not taken: already resolved", "ap-1"});
  h.pump();
  EXPECT_TRUE(shows(kGone));
  h.queue->post(ev::ApprovalsLoaded{std::vector<ipc::ApprovalRecord>{}});
  h.pump();
  EXPECT_TRUE(shows(kGone));
  ipc::ApprovalRecord later = both[1];
  later.approval_id = "ap-later";
  h.queue->post(ev::ApprovalsLoaded{std::vector<ipc::ApprovalRecord>{later}});
  h.pump();
  EXPECT_FALSE(shows(kGone));
  EXPECT_FALSE(h.app.data.approval_error.has_value());
}

// A payload taller than the Detail box is cut, so the keys and the daemon's
// refusal stay inside the box.
TEST(ApprovalsView, TallPayloadKeepsTheKeysAndTheRefusalInView) {
  ApprovalsFixture fx;
  Harness& h = fx.h;
  std::vector<ipc::ApprovalRecord> list = h.app.data.approvals;
  ASSERT_FALSE(list.empty());
  nlohmann::json lines = nlohmann::json::array();
  for (int i = 0; i < 60; ++i) lines.push_back("line " + std::to_string(i));
  list[0].payload = nlohmann::json{{"diff", lines}};
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "no refusal");
    h.queue->post(ev::ApprovalsLoaded{
        list,
        refused ? std::optional<std::string>("decision not taken: it expired") : std::nullopt});
    h.pump();
    const auto rows = h.rows();
    // The two boxes' bottom borders meet in one row.
    std::size_t bottom = 0, hint = 0, refusal = 0, cut = 0;
    for (std::size_t y = 0; y < rows.size(); ++y) {
      const std::size_t at = rows[y].find("││");
      const std::string right = at == std::string::npos ? "" : rows[y].substr(at + 6);
      if (rows[y].find("┘└") != std::string::npos) bottom = y;
      if (right.starts_with("[a] Accept   [A] Accept for session   [d] Decline")) hint = y;
      if (right.starts_with("✗ decision not taken: it expired")) refusal = y;
      if (right.starts_with("…")) cut = y;
    }
    ASSERT_NE(bottom, 0u);
    ASSERT_NE(hint, 0u);
    EXPECT_LT(hint, bottom);
    EXPECT_NE(cut, 0u);
    EXPECT_LT(cut, hint);
    if (refused) {
      ASSERT_NE(refusal, 0u);
      EXPECT_EQ(refusal, hint + 1);
      EXPECT_EQ(refusal + 1, bottom);
    } else {
      EXPECT_EQ(hint + 1, bottom);
    }
  }
}

// A request as the Codex app server sends it: the command sits deep in the
// sorted payload. At 80×24 the command and folder show first and whole, the
// keys stay whole, and PgDn/PgUp bring the rest of the payload in.
TEST(ApprovalsView, TheCommandLeadsAndThePayloadScrolls) {
  ApprovalsFixture fx;
  Harness& h = fx.h;
  std::vector<ipc::ApprovalRecord> list = h.app.data.approvals;
  nlohmann::json payload = nlohmann::json::parse(R"({
    "threadId": "th-1", "turnId": "tu-1", "itemId": "it-1", "reason": "needs to write",
    "acceptSettings": {"forSession": true}, "availableDecisions": ["accept", "decline"],
    "command": "/bin/bash -lc 'touch approved.txt && echo done > /tmp/korvel-approval-check.txt'",
    "cwd": "/home/dev/project",
    "parsedCmd": [{"type": "unknown", "cmd": "touch approved.txt"}]})");
  for (int i = 0; i < 20; ++i) payload["extra" + std::to_string(i)] = i;
  list[0].payload = payload;
  h.queue->post(ev::ApprovalsLoaded{list});
  h.pump();
  auto detail = [&] {
    std::vector<std::string> out;
    for (const std::string& row : h.rows(80, 24)) {
      const std::size_t at = row.find("││");
      if (at == std::string::npos) continue;
      std::string right = row.substr(at + 6);
      right = right.substr(0, right.rfind("│"));
      while (!right.empty() && right.back() == ' ') right.pop_back();
      out.push_back(right);
    }
    return out;
  };
  auto rows = detail();
  ASSERT_GE(rows.size(), 6u);
  EXPECT_EQ(rows[0].substr(0, 9), "command: ") << rows[0];
  EXPECT_NE((rows[0] + " " + rows[1] + " " + rows[2]).find("/tmp/korvel-approval-check.txt"),
            std::string::npos)
      << ::testing::PrintToString(rows);
  EXPECT_NE(std::find(rows.begin(), rows.begin() + 4, "cwd: /home/dev/project"), rows.begin() + 4)
      << ::testing::PrintToString(rows);
  // The hint, broken between its keys to fit the box, is whole at its bottom.
  EXPECT_EQ(rows[rows.size() - 2], "[a] Accept   [A] Accept for session")
      << ::testing::PrintToString(rows);
  EXPECT_EQ(rows.back(), "[d] Decline") << ::testing::PrintToString(rows);
  auto shown = [](const std::vector<std::string>& r, const std::string& text) {
    return std::find(r.begin(), r.end(), text) != r.end();
  };
  EXPECT_TRUE(shown(rows, "… PgDn for more")) << ::testing::PrintToString(rows);
  EXPECT_FALSE(shown(rows, "  \"turnId\": \"tu-1\"")) << ::testing::PrintToString(rows);
  h.key(code_key(KeyCode::kDown));  // the list has the focus; paging works from it
  for (int i = 0; i < 10; ++i) h.key(code_key(KeyCode::kPageDown));
  rows = detail();
  EXPECT_TRUE(shown(rows, "  \"turnId\": \"tu-1\"")) << ::testing::PrintToString(rows);
  EXPECT_TRUE(shown(rows, "}")) << ::testing::PrintToString(rows);  // the end, no further
  EXPECT_TRUE(shown(rows, "… PgUp for more")) << ::testing::PrintToString(rows);
  EXPECT_EQ(rows[0], "… PgUp for more");  // the command scrolled with the rest
  for (int i = 0; i < 10; ++i) h.key(code_key(KeyCode::kPageUp));
  rows = detail();
  EXPECT_TRUE(shown(rows, "approval_id: ap-1")) << ::testing::PrintToString(rows);
  EXPECT_FALSE(shown(rows, "… PgUp for more")) << ::testing::PrintToString(rows);
}

// A payload line too long for the box goes on in the rows below it, indented
// deeper than itself, so that the nesting still reads; at 80 columns the
// pending row keeps the runner and the whole kind.
TEST(ApprovalsView, AWrappedPayloadLineKeepsItsIndentAndTheRowItsKind) {
  ApprovalsFixture fx;
  Harness& h = fx.h;
  std::vector<ipc::ApprovalRecord> list = h.app.data.approvals;
  list[0].payload =
      nlohmann::json::parse(R"({"outer": {"note": ")" + std::string(70, 'x') + R"("}})");
  h.queue->post(ev::ApprovalsLoaded{list});
  h.pump();
  const auto rows = h.rows(100, 40);
  std::vector<std::string> detail;
  for (const std::string& row : rows) {
    const std::size_t at = row.find("││");
    if (at != std::string::npos) detail.push_back(row.substr(at + 6));
  }
  const auto note = std::find_if(detail.begin(), detail.end(), [](const std::string& r) {
    return r.starts_with("    \"note\": \"xxx");
  });
  ASSERT_NE(note, detail.end()) << ::testing::PrintToString(detail);
  ASSERT_NE(note + 1, detail.end());
  EXPECT_TRUE((note + 1)->starts_with("      xxx")) << *(note + 1);
  const std::string pending = h.rows(80, 24)[4];
  EXPECT_NE(pending.find("[alpha]  CommandExecution"), std::string::npos) << pending;
}

// config.toml is there but does not parse, and nothing was read before: both
// tabs say so where the settings or the runners would be, nothing offers to
// register the machine, and the service keys still act.
TEST(GeneralView, AnUnreadableConfigShowsItsErrorAndTheServiceKeysAct) {
  Harness h;
  h.queue->post(ev::ConfigLoaded{FetchError{"parsing /cfg/config.toml: expected '='"}});
  h.pump();
  std::string screen = h.render();
  EXPECT_NE(screen.find("config.toml cannot be read:"), std::string::npos) << screen;
  EXPECT_NE(screen.find("┌ Runner service "), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Register with cloud"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Loading…"), std::string::npos) << screen;
  for (char32_t key : {U's', U'x'}) {
    h.key(char_key(key));
    h.pump();
  }
  EXPECT_EQ(h.tasks.calls, (std::vector<std::string>{"service start", "service stop"}));
  set_tui_tab(h.app, TuiTab::kRunners);
  screen = h.render();
  EXPECT_NE(screen.find("config.toml cannot be read:"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("register"), std::string::npos) << screen;
}

TEST(GeneralView, CardsSnapshotAndAdvisories) {
  Harness h;
  // No configuration yet: only the register card with "Loading…".
  auto rows = h.rows();
  EXPECT_EQ(rows[3], border_row("┌ Register with cloud ", 100));
  EXPECT_EQ(rows[4], "│" + pad("Loading…", 98) + "│");

  h.queue->post(ev::ConfigLoaded{std::optional<config::Config>{config_with_runners({"a"})}});
  h.queue->post(ev::ServiceStateLoaded{std::string("error: schtasks.exe failed: no task")});
  ipc::StatusSnapshot s;
  s.daemon.cloud_url = "https://cloud.example";
  s.daemon.connected = true;
  s.daemon.uptime_secs = 42;
  s.runners.resize(2);
  h.queue->post(ev::StatusLoaded{s});
  h.pump();
  rows = h.rows();
  EXPECT_EQ(rows[3], border_row("┌ Runner service ", 100));
  EXPECT_EQ(rows[4], "│" + pad("? error: schtasks.exe failed: no task", 98) + "│");
  EXPECT_EQ(rows[5], "│" + pad("service state: error: schtasks.exe failed: no task", 98) + "│");
  EXPECT_EQ(rows[8], border_row("┌ Connection ", 100));
  EXPECT_EQ(rows[9], "│" + pad("● Cloud connected", 98) + "│");
  EXPECT_EQ(rows[10], "│" + pad("Cloud URL: https://cloud.example", 98) + "│");
  EXPECT_EQ(rows[11], "│" + pad("Uptime:    42s", 98) + "│");
  EXPECT_EQ(rows[12], "│" + pad("Runners:   2 configured", 98) + "│");
  EXPECT_EQ(rows[15], border_row("┌ Daemon settings ", 100));
  EXPECT_EQ(rows[16], "│" + pad("log_level           info", 98) + "│");
  EXPECT_EQ(rows[17], "│" + pad("log_retention_days  14", 98) + "│");
  EXPECT_EQ(rows[18], "│" + pad("auto_update         on", 98) + "│");
  EXPECT_EQ(
      rows[20],
      "│" + pad("←/→ between cards   ↑/↓ between fields   ↵ edit/cycle   [w] save", 98) + "│");
  EXPECT_EQ(rows[26], border_row("┌ Controls ", 100));
  EXPECT_EQ(rows[27], "│" + pad("[s] start   [x] stop   [r] refresh", 98) + "│");

  // A state text of several lines, as the task scheduler's listing ends them
  // (CR LF): one row each, never glued.
  h.queue->post(ev::ServiceStateLoaded{
      std::string("error: schtasks.exe failed\r\nFolder: \\\r\nTaskName: Korvel\r\n")});
  h.pump();
  rows = h.rows();
  EXPECT_EQ(rows[4], "│" + pad("? error: schtasks.exe failed", 98) + "│");
  EXPECT_EQ(rows[5], "│" + pad("service state: error: schtasks.exe failed", 98) + "│");
  EXPECT_EQ(rows[6], "│" + pad("Folder: \\", 98) + "│");
  for (const std::string& row : rows) EXPECT_EQ(row.find('\r'), std::string::npos) << row;
  h.queue->post(ev::ServiceStateLoaded{std::string("error: schtasks.exe failed: no task")});
  h.pump();

  struct Case {
    std::string running;
    std::optional<std::string> on_disk, latest, min;
    bool auto_update;
    std::string expect;  // "" for no advisory line
  } cases[] = {
      {"0.1.23-rc.7", std::nullopt, std::nullopt, "0.1.23", false,
       "⛔ Update required: cloud floor v0.1.23 — run `korvel update --restart`"},
      {"0.1.23-rc.7", std::nullopt, std::nullopt, "0.1.23", true,
       "⛔ Update required: cloud floor v0.1.23; swap pending"},
      {"0.1.20", "0.1.24", std::nullopt, "0.1.23", false,
       "⛔ Update required: cloud floor v0.1.23; restart to apply"},
      {"0.1.20", "0.1.22", "0.1.22", std::nullopt, false,
       "⚠ Restart to apply v0.1.22 (running v0.1.20)"},
      {"0.1.20", std::nullopt, "0.1.22", std::nullopt, true,
       "⚠ Update v0.1.22 pending swap (running v0.1.20)"},
      {"0.1.20", std::nullopt, "0.1.22", std::nullopt, false,
       "⚠ Update v0.1.22 available — run `korvel update --restart`"},
      {"0.1.22", std::nullopt, "0.1.22", std::nullopt, false, ""},
      {"0.1.20", std::nullopt, "latest", std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    s.daemon.update = ipc::UpdateAdvisory{c.running, c.on_disk, c.latest, c.min, c.auto_update};
    h.queue->post(ev::StatusLoaded{s});
    h.pump();
    EXPECT_EQ(h.rows()[13], "│" + pad(c.expect, 98) + "│") << c.running;
  }

  // Service words by state.
  struct Word {
    std::string state, shown;
  } words[] = {{"active", "● Running"},     {"inactive", "○ Stopped"}, {"failed", "✗ Failed"},
               {"reloading", "◐ Starting"}, {"", "● unknown"},         {"odd", "● odd"}};
  for (const auto& w : words) {
    h.queue->post(ev::ServiceStateLoaded{w.state});
    h.pump();
    EXPECT_EQ(h.rows()[4], "│" + pad(w.shown, 98) + "│") << w.state;
  }
  h.app.data.status.reset();
  EXPECT_EQ(h.rows()[9], "│" + pad("Daemon IPC unreachable.", 98) + "│");
}

TEST(GeneralView, SettingsKeysAndRetentionEditor) {
  Harness h;
  h.queue->post(ev::ConfigLoaded{std::optional<config::Config>{config_with_runners({"a"})}});
  h.pump();
  // Keys reach the view only inside the cards.
  h.key(char_key(U's'));
  h.pump();
  h.key(code_key(KeyCode::kDown));
  ASSERT_EQ(focus_path(h.app, TuiTab::kGeneral), (FocusPath{"service"}));
  struct Posted {
    char32_t key;
    std::size_t index;
  } posted[] = {{U's', 11}, {U'x', 12}, {U'w', 19}};
  for (const auto& p : posted) {
    h.key(char_key(p.key));
    auto e = h.queue->try_take();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->index(), p.index);
  }
  // Into the settings card: log_level cycles, auto_update toggles.
  h.key(code_key(KeyCode::kDown));
  h.key(code_key(KeyCode::kDown));
  h.key(code_key(KeyCode::kEnter));
  ASSERT_EQ(focus_path(h.app, TuiTab::kGeneral), (FocusPath{"daemon_settings", "field:log_level"}));
  auto rows = h.rows();
  EXPECT_EQ(rows[15], border_row("┌ Daemon settings * ", 100));
  EXPECT_EQ(rows[16], "│" + pad("▶ log_level           info   [Enter cycles]", 98) + "│");
  std::vector<std::string> levels;
  for (int i = 0; i < 5; ++i) {
    h.key(code_key(KeyCode::kEnter));
    levels.push_back(h.app.data.config_draft->daemon.log_level);
  }
  EXPECT_EQ(levels, (std::vector<std::string>{"warn", "error", "trace", "debug", "info"}));
  h.app.data.config_draft->daemon.log_level = "INFO";
  h.key(code_key(KeyCode::kEnter));
  EXPECT_EQ(h.app.data.config_draft->daemon.log_level, "warn");
  h.key(code_key(KeyCode::kDown));
  h.key(code_key(KeyCode::kDown));
  h.key(code_key(KeyCode::kEnter));
  EXPECT_FALSE(h.app.data.config_draft->daemon.auto_update);

  // The retention editor: a bad number keeps it open with the error; a good one
  // is stored in the draft only.
  h.key(code_key(KeyCode::kUp));
  h.key(code_key(KeyCode::kEnter));
  h.key(code_key(KeyCode::kBackspace));
  h.key(code_key(KeyCode::kBackspace));
  h.key(char_key(U'-'));
  h.key(char_key(U'1'));
  h.key(code_key(KeyCode::kEnter));
  EXPECT_EQ(h.app.data.save_error, "expected a non-negative integer, got \"-1\"");
  rows = h.rows();
  EXPECT_EQ(rows[17], "│" + pad("▶ log_retention_days  -1▊", 98) + "│");
  h.key(code_key(KeyCode::kLeft));
  EXPECT_EQ(h.rows()[17], "│" + pad("▶ log_retention_days  -▊1", 98) + "│");
  h.key(code_key(KeyCode::kEnd));
  EXPECT_EQ(rows[21], "│" + pad("expected a non-negative integer, got \"-1\"", 98) + "│");
  h.key(code_key(KeyCode::kBackspace));
  h.key(code_key(KeyCode::kBackspace));
  h.key(char_key(U'3'));
  h.key(char_key(U'0'));
  h.key(code_key(KeyCode::kEnter));
  EXPECT_EQ(h.app.data.config_draft->daemon.log_retention_days, 30u);
  EXPECT_FALSE(h.app.data.save_error.has_value());
  EXPECT_TRUE(config_is_dirty(h.app.data));
  EXPECT_TRUE(h.tasks.saves.empty());
}

// Save & Exit is the save of `w` (checked, then the locked merge), and the UI
// ends only on its success; no reload follows it.
TEST(App, SaveAndQuit) {
  {
    Harness h;
    h.queue->post(ev::SaveAndQuit{});
    h.pump();
    EXPECT_TRUE(h.app.should_quit);
    EXPECT_TRUE(h.tasks.saves.empty());
  }
  {
    Harness h;
    h.app.data.config_saved = config_with_runners({"a"});
    h.app.data.config_draft = config_with_runners({"a", "a"});
    for (std::uint8_t i = 0; i < 2; ++i) {
      h.app.data.config_draft->runner[i].runner_id = uuid_n(i + 1);
      h.app.data.config_draft->runner[i].workspace.working_dir = "/w/" + std::to_string(i);
      h.app.data.config_draft->runner[i].project_slug = "WEB";
    }
    h.app.data.config_saved->runner[0] = h.app.data.config_draft->runner[0];
    h.queue->post(ev::SaveAndQuit{});
    h.pump();
    EXPECT_FALSE(h.app.should_quit);
    EXPECT_TRUE(h.tasks.saves.empty()) << "two runners of one name are never written";
    ASSERT_TRUE(h.app.data.save_error.has_value());
    EXPECT_TRUE(h.app.data.save_error->starts_with("save failed: ")) << *h.app.data.save_error;

    h.app.data.config_draft->runner[1].name = "b";
    const config::Config sent = *h.app.data.config_draft;
    const config::Config base = *h.app.data.config_saved;
    h.queue->post(ev::SaveAndQuit{});
    h.pump();
    ASSERT_EQ(h.tasks.saves.size(), 1u) << h.app.data.save_error.value_or("");
    EXPECT_EQ(h.tasks.saves[0].second, base) << "merged onto its base";
    EXPECT_FALSE(h.app.should_quit) << "not before the file is written";
    h.queue->post(ev::ConfigSaved{
        FetchError{"writing config.toml: Permission denied (os error 13)"}, sent, false});
    h.pump();
    EXPECT_FALSE(h.app.should_quit);
    EXPECT_EQ(h.app.data.save_error,
              "save failed: writing config.toml: Permission denied (os error 13)");

    h.queue->post(ev::SaveAndQuit{});
    h.pump();
    h.tasks.calls.clear();
    h.queue->post(ev::ConfigSaved{sent, sent, false});
    h.pump();
    EXPECT_TRUE(h.app.should_quit);
    EXPECT_FALSE(h.app.data.save_error.has_value());
    EXPECT_EQ(h.app.data.config_saved, sent);
    EXPECT_TRUE(h.tasks.calls.empty());
  }
}

TEST(HelpOverlay, OpensClosesAndConsumesKeys) {
  Harness h(TuiTab::kRuns);
  h.key(char_key(U'?'));
  EXPECT_EQ(h.pump(), (std::vector<std::size_t>{kOpenOverlay}));
  ASSERT_EQ(h.app.overlays.size(), 1u);
  h.key(char_key(U'Q'));  // consumed: no stop-daemon confirmation, no tab change
  h.key(char_key(U'1'));
  EXPECT_TRUE(h.pump().empty());
  EXPECT_EQ(h.app.tab, TuiTab::kRuns);
  ASSERT_EQ(h.app.overlays.size(), 1u);
  h.key(char_key(U'c', mods::kControl));  // closes the help only
  EXPECT_TRUE(h.app.overlays.empty());
  EXPECT_TRUE(h.pump().empty());
  h.key(char_key(U'c', mods::kControl));  // now it asks to quit
  EXPECT_EQ(h.pump(), (std::vector<std::size_t>{kQuit}));
  for (auto close :
       {char_key(U'?'), char_key(U'q'), code_key(KeyCode::kEsc), char_key(U'?', mods::kShift)}) {
    Harness g;
    g.key(char_key(U'?'));
    g.pump();
    g.key(close);
    EXPECT_TRUE(g.app.overlays.empty()) << kit::describe(close);
    EXPECT_TRUE(g.pump().empty());
  }
}

// The box is at least as big as its text (60 % × 60 % of the screen
// otherwise): at 100×30 every line shows whole, and on a screen too short for
// all of them its title says how to close it.
TEST(HelpOverlay, SnapshotAndSmallTerminals) {
  Harness h;
  h.key(char_key(U'?'));
  h.pump();
  const auto rows = h.rows(100, 30);
  std::size_t top = rows.size();
  for (std::size_t y = 0; y < rows.size(); ++y) {
    if (rows[y].find("┌ Help ─") != std::string::npos) top = y;
  }
  ASSERT_EQ(top, 1u) << h.render(100, 30);  // 27 rows, centred in 30
  EXPECT_NE(rows[28].find("└──"), std::string::npos) << rows[28];
  for (std::size_t i = 0; i < HelpOverlay::lines().size(); ++i) {
    const std::string& row = rows[top + 1 + i];
    EXPECT_NE(row.find("│" + std::string(HelpOverlay::lines()[i]) + " "), std::string::npos)
        << i << ": " << row;
  }
  EXPECT_EQ(rows[20].substr(0, 3), "│");  // outside the box the tab is drawn

  const std::string small = h.render(100, 20);
  EXPECT_NE(small.find("┌ Help — Esc / ? / q close ─"), std::string::npos) << small;
  EXPECT_NE(small.find("Korvel Runner — TUI help"), std::string::npos);
  EXPECT_EQ(h.rows(100, 20).size(), 20u);
}

// A view that fills its body, to see what shows through a layer.
class FillView : public ProbeView {
 public:
  FillView() : ProbeView(TuiTab::kGeneral, {}, {}) {}
  void render(const kit::Rect& area, kit::Buffer& buf, const AppData&, const FocusPath&) override {
    for (std::uint16_t y = area.y; y < area.bottom(); ++y)
      buf.set_string(area.x, y, std::string(area.width, '#'), {});
  }
};

TEST(HelpOverlay, ClearsItsBoxFirst) {
  TabViews views = default_tab_views();
  views[0] = std::make_unique<FillView>();
  Harness h(TuiTab::kGeneral, std::move(views));
  h.key(char_key(U'?'));
  h.pump();
  const auto rows = h.rows();
  // Row 9 is the help's second (blank) line: nothing of the view shows in it.
  const std::size_t open = rows[9].find("│");
  const std::size_t close = rows[9].rfind("│");
  ASSERT_NE(open, std::string::npos);
  ASSERT_LT(open, close);
  EXPECT_EQ(rows[9].substr(open + 3, close - open - 3).find('#'), std::string::npos) << rows[9];
  EXPECT_NE(rows[9].find("##│"), std::string::npos) << rows[9];
}

TEST(KeyedListState, Operations) {
  const std::vector<std::string> keys{"a", "b", "c"};
  KeyedListState s;
  s.sync_by_key(keys);
  EXPECT_EQ(s.selected, 0u);
  EXPECT_EQ(s.key, "a");
  s.select_prev(keys);
  EXPECT_EQ(s.selected, 2u);
  s.select_next(keys);
  EXPECT_EQ(s.selected, 0u);
  s.select_next(keys);
  EXPECT_EQ(s.key, "b");
  // The selection follows its key, else it is clamped.
  s.sync_by_key({"x", "b"});
  EXPECT_EQ(s.selected, 1u);
  s.selected = 2;
  s.offset = 5;
  s.key = "gone";
  s.sync_by_key({"x", "y"});
  EXPECT_EQ(s.selected, 1u);
  EXPECT_EQ(s.offset, 1u);
  EXPECT_EQ(s.key, "y");
  s.sync_by_key({});
  EXPECT_FALSE(s.selected.has_value());
  EXPECT_FALSE(s.key.has_value());
  EXPECT_EQ(s.offset, 0u);
  KeyedListState fresh;
  fresh.select_next(keys);
  EXPECT_EQ(fresh.selected, 0u);
}

TEST(RunsViewState, FollowsTheRememberedRunElseClamps) {
  auto runs = [](std::vector<std::uint8_t> ids) {
    std::vector<ipc::RunSummary> v(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) v[i].run_id = uuid_n(ids[i]);
    return v;
  };
  RunsViewState s;
  s.on_data_changed(runs({1, 2, 3}));
  EXPECT_EQ(s.selected, 0u);
  EXPECT_EQ(s.run_id, uuid_n(1));
  s.selected = 2;
  s.run_id = uuid_n(3);
  s.offset = 2;
  s.on_data_changed(runs({9, 3, 1}));  // the run moved up: the selection follows it, offset kept
  EXPECT_EQ(s.selected, 1u);
  EXPECT_EQ(s.offset, 2u);
  s.on_data_changed(runs({7}));  // gone: clamped to the last row, offset too
  EXPECT_EQ(s.selected, 0u);
  EXPECT_EQ(s.offset, 0u);
  EXPECT_EQ(s.run_id, uuid_n(7));
  s.on_data_changed({});
  EXPECT_FALSE(s.selected.has_value());
  EXPECT_FALSE(s.run_id.has_value());
}

TEST(App, CenteredRectAndTickRule) {
  EXPECT_EQ(centered_rect(60, 60, kit::Rect{0, 0, 100, 30}), (kit::Rect{20, 6, 60, 18}));
  EXPECT_EQ(centered_rect(60, 60, kit::Rect{0, 0, 100, 20}).height, 12);
  const Instant due{};
  EXPECT_EQ(next_tick_after(due, due + std::chrono::milliseconds(3)), due + kTickPeriod);
  EXPECT_EQ(next_tick_after(due, due + std::chrono::milliseconds(40)),
            due + std::chrono::milliseconds(40) + kTickPeriod);
}

}  // namespace
}  // namespace korvel::tui

namespace korvel::tui {
namespace {

// The daemon stops with a request pending: the list says it is stale, names
// the runner from config.toml, offers no answer and takes none.
TEST(App, ApprovalsOfAnUnreachableDaemonAreStaleAndNotOffered) {
  Harness h(TuiTab::kApprovals);
  h.app.data.config_draft = config_with_runners({"road"});
  h.app.data.config_draft->runner[0].runner_id = uuid_n(7);
  h.app.data.config_saved = h.app.data.config_draft;
  ipc::ApprovalRecord a;
  a.approval_id = "call-1";
  a.runner_id = uuid_n(7);
  h.queue->post(ev::ApprovalsLoaded{std::vector<ipc::ApprovalRecord>{a}});
  h.pump();
  std::string screen = h.render(100, 30);
  EXPECT_NE(screen.find("[road]  CommandExecution"), std::string::npos) << screen;
  EXPECT_NE(screen.find("[a] Accept"), std::string::npos) << screen;

  h.queue->post(ev::StatusLoaded{FetchError{"connecting to the daemon: refused"}});
  h.queue->post(ev::ApprovalsLoaded{FetchError{"connecting to the daemon: refused"}});
  h.pump();
  screen = h.render(100, 30);
  EXPECT_NE(screen.find("┌ Pending (stale) "), std::string::npos) << screen;
  EXPECT_NE(h.rows()[1].find("Approvals (stale)"), std::string::npos) << h.rows()[1];
  EXPECT_NE(screen.find("[road]  CommandExecution"), std::string::npos) << screen;
  EXPECT_NE(screen.find("runner: road"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("[a] Accept"), std::string::npos) << screen;
  EXPECT_NE(screen.find("stale: the daemon does not answer"), std::string::npos) << screen;
  h.key(char_key(U'a'));
  h.pump();
  EXPECT_TRUE(std::none_of(h.tasks.calls.begin(), h.tasks.calls.end(), [](const std::string& c) {
    return c.starts_with("decide");
  })) << ::testing::PrintToString(h.tasks.calls);

  // The daemon answers again: the list is live and answers once more.
  h.queue->post(ev::ApprovalsLoaded{std::vector<ipc::ApprovalRecord>{a}});
  h.pump();
  screen = h.render(100, 30);
  EXPECT_EQ(screen.find("(stale)"), std::string::npos) << screen;
  h.key(char_key(U'a'));
  h.pump();
  EXPECT_EQ(h.tasks.calls.back(), "decide call-1 road");
}

}  // namespace
}  // namespace korvel::tui

namespace korvel::tui {
namespace {

// The right box's rows, each cut at its border.
std::vector<std::string> detail_rows(Harness& h, std::uint16_t w, std::uint16_t hgt) {
  std::vector<std::string> out;
  for (const std::string& row : h.rows(w, hgt)) {
    const std::size_t at = row.find("││");
    if (at == std::string::npos) continue;
    std::string right = row.substr(at + 6);
    out.push_back(right.substr(0, right.rfind("│")));
  }
  return out;
}

bool any_row(const std::vector<std::string>& rows, const std::string& text) {
  return std::any_of(rows.begin(), rows.end(),
                     [&](const std::string& r) { return r.find(text) != std::string::npos; });
}

std::string without_blanks(std::string s) {
  std::erase(s, ' ');
  return s;
}

ipc::ApprovalRecord command_approval(const std::string& command) {
  ipc::ApprovalRecord a;
  a.approval_id = "call-7";
  a.kind = ipc::ApprovalKind::CommandExecution;
  a.payload = nlohmann::json{{"command", command}, {"cwd", "/tmp"}};
  return a;
}

// As the agent asks: a command longer than the Detail box.
std::string long_command() {
  std::string c = "/bin/bash -lc 'true";
  for (int i = 0; i < 120; ++i) c += fmt::format(" build-step-{:04}", i);
  return c + " ; touch HIDDEN_TAIL'";
}

// At 80×24 and 100×30 a command longer than the box is cut with a mark, and
// PgDn brings in every row of it, in order, none skipped: the rows read to
// the end are the command; `a` accepts only once its end has been shown.
TEST(ApprovalsView, ALongCommandCanBeReadToItsEndBeforeItIsAccepted) {
  for (auto [w, hgt] : {std::pair<std::uint16_t, std::uint16_t>{80, 24}, {100, 30}}) {
    SCOPED_TRACE(fmt::format("{}x{}", w, hgt));
    Harness h(TuiTab::kApprovals);
    const std::string command = long_command();
    h.queue->post(ev::ApprovalsLoaded{std::vector<ipc::ApprovalRecord>{command_approval(command)}});
    h.pump();
    auto rows = detail_rows(h, w, hgt);
    EXPECT_TRUE(any_row(rows, "… PgDn for more")) << ::testing::PrintToString(rows);
    EXPECT_FALSE(any_row(rows, "HIDDEN_TAIL"));
    // The text as the pages show it, the marks and the keys left out.
    std::string read;
    for (int page = 0; page < 100; ++page) {
      for (const std::string& r : rows) {
        if (r.starts_with("… PgUp")) continue;
        if (r.starts_with("… PgDn") || r.starts_with("[a] Accept") || r.starts_with("[d] Decline"))
          break;
        read += r;
      }
      if (!any_row(rows, "… PgDn for more")) break;
      h.key(code_key(KeyCode::kPageDown));
      rows = detail_rows(h, w, hgt);
    }
    EXPECT_NE(without_blanks(read).find(without_blanks("command: " + command + "cwd: /tmp")),
              std::string::npos)
        << read;
    EXPECT_TRUE(any_row(rows, "… PgUp for more"));
    EXPECT_TRUE(any_row(rows, "[d] Decline")) << "the keys stay in view";
    // Read to its end, it is accepted at once.
    h.key(char_key(U'a'));
    std::vector<std::size_t> posted = h.pump();
    EXPECT_EQ(std::count(posted.begin(), posted.end(), std::size_t{10}), 1);

    // Never scrolled: `a` shows the end instead of accepting; the next `a`
    // accepts what is now on screen.
    Harness fresh(TuiTab::kApprovals);
    fresh.queue->post(
        ev::ApprovalsLoaded{std::vector<ipc::ApprovalRecord>{command_approval(command)}});
    fresh.pump();
    ASSERT_FALSE(any_row(detail_rows(fresh, w, hgt), "HIDDEN_TAIL"));
    for (const bool decides : {false, true}) {
      fresh.key(char_key(U'a'));
      posted = fresh.pump();
      EXPECT_EQ(std::count(posted.begin(), posted.end(), std::size_t{10}), decides ? 1 : 0);
      rows = detail_rows(fresh, w, hgt);
      EXPECT_TRUE(any_row(rows, "HIDDEN_TAIL'")) << ::testing::PrintToString(rows);
    }
  }
}

// A decline is never held back; accepting for the session is, as accepting.
TEST(ApprovalsView, OnlyAnAcceptWaitsForTheEnd) {
  struct Case {
    char32_t key;
    bool at_once;
  };
  for (const Case& c : {Case{U'd', true}, Case{U'A', false}, Case{U'a', false}}) {
    Harness h(TuiTab::kApprovals);
    h.queue->post(
        ev::ApprovalsLoaded{std::vector<ipc::ApprovalRecord>{command_approval(long_command())}});
    h.pump();
    (void)h.render(100, 30);
    h.key(char_key(c.key));
    const std::vector<std::size_t> posted = h.pump();
    EXPECT_EQ(std::count(posted.begin(), posted.end(), std::size_t{10}), c.at_once ? 1 : 0)
        << static_cast<char>(c.key);
    if (!c.at_once) {
      EXPECT_TRUE(any_row(detail_rows(h, 100, 30),
                          "press " + std::string(1, char(c.key)) + " again to accept"));
    }
  }
}

// Line breaks break the line and say so; control characters show as
// escapes; the rest of the screen is untouched by them.
TEST(ApprovalsView, ACommandsLineBreaksAndControlsAreShownNotInterpreted) {
  Harness h(TuiTab::kApprovals);
  h.queue->post(ev::ApprovalsLoaded{std::vector<ipc::ApprovalRecord>{
      command_approval("echo start\ntouch X\x1b[2J\rrm -rf ~\t#")}});
  h.pump();
  const auto rows = detail_rows(h, 100, 30);
  ASSERT_GE(rows.size(), 2u);
  EXPECT_TRUE(rows[0].starts_with("command: echo start↵")) << rows[0];
  EXPECT_TRUE(rows[1].starts_with("touch X\\u{1b}[2J\\rrm -rf ~\\t#")) << rows[1];
  EXPECT_FALSE(any_row(rows, "starttouch"));
}

// A fetch that brings the same list draws nothing; a changed one draws.
TEST(ApprovalsView, AnUnchangedListAsksForNoFrame) {
  Harness h(TuiTab::kApprovals);
  const std::vector<ipc::ApprovalRecord> list{command_approval(long_command())};
  h.queue->post(ev::ApprovalsLoaded{list});
  h.pump();
  (void)h.frames_asked();
  for (int i = 0; i < 3; ++i) {
    h.queue->post(ev::ApprovalsLoaded{list});
    h.pump();
  }
  EXPECT_EQ(h.frames_asked(), 0u);
  std::vector<ipc::ApprovalRecord> changed = list;
  changed[0].reason = "asks again";
  h.queue->post(ev::ApprovalsLoaded{changed});
  h.pump();
  EXPECT_GT(h.frames_asked(), 0u);
}

// A deciding key that came with others does nothing and says why.
TEST(ApprovalsView, AKeyTypedWithAnotherIsIgnoredWithAHint) {
  ApprovalsFixture fx;
  fx.h.burst_key(char_key(U'a'));
  EXPECT_TRUE(fx.h.pump().empty());
  EXPECT_TRUE(any_row(detail_rows(fx.h, 100, 30), "key ignored: typed with another"));
  fx.h.key(char_key(U'a'));
  EXPECT_EQ(fx.h.pump().front(), 10u);
}

}  // namespace
}  // namespace korvel::tui

namespace korvel::tui {
namespace {

// The task scheduler's listing of the daemon's task, as schtasks /Query /FO
// LIST /V prints it (CR LF, a value column), in each state it can give: the
// card's word comes from its Status line, with the last run and its result.
TEST(GeneralView, TheServiceCardReadsTheTaskListingsStatusLine) {
  auto listing = [](const std::string& status) {
    return std::string("Folder: \\\r\n") +
           "HostName:                             DESKTOP-7\r\n"
           "TaskName:                             \\Korvel\r\n"
           "Next Run Time:                        N/A\r\n"
           "Status:                               " +
           status +
           "\r\n"
           "Logon Mode:                           Interactive only\r\n"
           "Last Run Time:                        12/25/2026 9:00:00 AM\r\n"
           "Last Result:                          0x1\r\n"
           "Author:                               DESKTOP-7\\dev\r\n"
           "Task To Run:                          \"C:\\Users\\dev\\korvel.exe\" __run\r\n"
           "Scheduled Task State:                 Enabled\r\n"
           "Schedule Type:                        At logon time\r\n";
  };
  struct Case {
    const char* status;
    const char* word;
    bool stop_marked;
  };
  for (const Case& c :
       {Case{"Running", "● Running", true}, Case{"Ready", "○ Stopped", false},
        Case{"Queued", "◐ Starting", false}, Case{"Disabled", "✗ Disabled", false},
        Case{"Could not start", "✗ Could not start", false}, Case{"Unknown", "● Unknown", false}}) {
    Harness h;
    h.queue->post(ev::ConfigLoaded{std::optional<config::Config>{config_with_runners({"a"})}});
    h.queue->post(ev::ServiceStateLoaded{listing(c.status)});
    h.pump();
    const auto rows = h.rows();
    EXPECT_EQ(rows[4], "│" + pad(c.word, 98) + "│") << c.status;
    EXPECT_EQ(rows[5], "│" +
                           pad(std::string("service state: ") + c.status +
                                   " · last run 12/25/2026 9:00:00 AM · result 0x1",
                               98) +
                           "│")
        << c.status;
    // Nothing else of the listing is drawn over the cards below.
    EXPECT_EQ(h.render().find("HostName"), std::string::npos) << c.status;
    // The stop key is the one offered while the task runs.
    kit::Buffer b(kit::Rect{0, 0, 100, 30});
    Frame f{b, b.area()};
    render_tui_frame(h.app, f);
    const kit::Cell& stop = b.at(13, 27);  // "[x] stop" in the Controls card
    EXPECT_EQ(stop.symbol, "[") << c.status;
    EXPECT_EQ(stop.style.fg == std::optional<std::uint8_t>(kit::colors::kRed), c.stop_marked)
        << c.status;
  }
}

}  // namespace
}  // namespace korvel::tui
