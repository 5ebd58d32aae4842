// Every key that decides (answers an approval, confirms a box, submits a
// form, starts, stops or saves) acts only when it arrived alone in its read;
// the same key in a burst (a paste without bracketing, typing faster than the
// reads, the rest of a cut reply) does nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tui/add_runner_form.h"
#include "tui/confirm_modals.h"
#include "tui/test_harness.h"

namespace korvel::tui {
namespace {

// Indexes of the AppEvent alternatives the keys post.
namespace posted {
// These are positions in the AppEvent alternatives, compared with the indexes pump() returns, so
// inserting or reordering an alternative ahead of one of them means renumbering here.
constexpr std::size_t kDecide = 10, kStartService = 11, kStopService = 12, kSubmitRegistration = 15,
                      kRemoveRunner = 18, kSaveConfig = 19, kSaveAndQuit = 20, kDiscard = 21,
                      kSubmitAddRunner = 26, kStopDaemon = 28;
}  // namespace posted

// One row of the table below: setup brings a fresh Harness to the screen under test, key is then
// sent either alone or in a burst, and acted judges the result from the app's state or the posted
// events.
struct DecisionCase {
  const char* what;
  std::function<void(Harness&)> setup;
  kit::KeyEvent key;
  // What the key does when it decides: an event posted, or a change.
  std::function<bool(Harness&, const std::vector<std::size_t>& posted)> acted;
};

// The predicate ignores the harness and accepts the event at any position, so other events posted
// by the same key do not fail the case. It captures kind by value because it outlives this call.
std::function<bool(Harness&, const std::vector<std::size_t>&)> posts(std::size_t kind) {
  return [kind](Harness&, const std::vector<std::size_t>& posted) {
    return std::find(posted.begin(), posted.end(), kind) != posted.end();
  };
}

// Pumping here makes the app handle the load before any key is sent.
void one_approval(Harness& h) {
  ipc::ApprovalRecord a;
  a.approval_id = "call-1";
  h.queue->post(ev::ApprovalsLoaded{std::vector<ipc::ApprovalRecord>{a}});
  h.pump();
}

// Takes a factory and not a finished overlay, because setup runs twice for each case, on two
// harnesses, and each one must own its own overlay.
std::function<void(Harness&)> with_layer(std::function<std::unique_ptr<Overlay>()> make) {
  return [make](Harness& h) { h.app.overlays.push_back(make()); };
}

// The draft and the saved config start out equal, so a case begins with no unsaved edits.
void general_with_draft(Harness& h, FocusPath path) {
  h.app.data.config_draft = config_with_runners({"a"});
  h.app.data.config_saved = h.app.data.config_draft;
  h.app.focus_paths[TuiTab::kGeneral] = std::move(path);
}

// The add-runner form with a token, its focus on Submit.
void add_runner_ready(Harness& h) {
  // The form opens on its token field, so the paste lands there, and three Downs from there reach
  // Submit.
  h.app.overlays.push_back(make_add_runner_form("host", "/w/new"));
  handle_tui_event(h.app, TuiPaste{"tok-123"});
  for (int i = 0; i < 3; ++i) h.key(code_key(KeyCode::kDown));
}

TEST(DecisionKeys, OnlyAKeyThatArrivedAloneDecides) {
  const std::vector<DecisionCase> cases = {
      {"approvals a", one_approval, char_key(U'a'), posts(posted::kDecide)},
      {"approvals A", one_approval, char_key(U'A'), posts(posted::kDecide)},
      {"approvals d", one_approval, char_key(U'd'), posts(posted::kDecide)},
      {"exit y", with_layer([] { return make_exit_confirm(false); }), char_key(U'y'),
       [](Harness& h, const auto&) { return h.app.should_quit; }},
      {"exit Enter", with_layer([] { return make_exit_confirm(false); }), code_key(KeyCode::kEnter),
       [](Harness& h, const auto&) { return h.app.should_quit; }},
      {"unsaved exit s", with_layer([] { return make_exit_confirm(true); }), char_key(U's'),
       posts(posted::kSaveAndQuit)},
      {"unsaved exit d", with_layer([] { return make_exit_confirm(true); }), char_key(U'd'),
       [](Harness& h, const auto&) { return h.app.should_quit; }},
      {"stop daemon y", with_layer(make_stop_daemon_confirm), char_key(U'y'),
       posts(posted::kStopDaemon)},
      {"remove runner y", with_layer([] { return make_remove_runner_confirm("r1"); }),
       char_key(U'y'), posts(posted::kRemoveRunner)},
      {"restart y", with_layer([] { return make_restart_confirm(1, false); }), char_key(U'y'),
       posts(posted::kSaveConfig)},
      {"conflict k", with_layer([] { return make_save_conflict_prompt("why", false); }),
       char_key(U'k'), posts(posted::kSaveConfig)},
      {"conflict t", with_layer([] { return make_save_conflict_prompt("why", false); }),
       char_key(U't'), posts(posted::kDiscard)},
      {"add runner Enter on Submit", add_runner_ready, code_key(KeyCode::kEnter),
       posts(posted::kSubmitAddRunner)},
      {"General s", [](Harness& h) { general_with_draft(h, {"service"}); }, char_key(U's'),
       posts(posted::kStartService)},
      {"General x", [](Harness& h) { general_with_draft(h, {"service"}); }, char_key(U'x'),
       posts(posted::kStopService)},
      {"General w", [](Harness& h) { general_with_draft(h, {"service"}); }, char_key(U'w'),
       posts(posted::kSaveConfig)},
      {"Enter on a setting",
       [](Harness& h) {
         // Needs auto_update to be on in the config from config_with_runners: the case reads "off"
         // as proof that Enter acted, so a config starting with it off would fail the burst run.
         general_with_draft(h, {"daemon_settings", "field:auto_update"});
       },
       code_key(KeyCode::kEnter),
       [](Harness& h, const auto&) { return !h.app.data.config_draft->daemon.auto_update; }},
      {"Runners w",
       [](Harness& h) {
         // The helper is used here for its draft alone; the General path stays empty because the
         // key goes to the Runners tab selected next.
         general_with_draft(h, {});
         h.app.tab = TuiTab::kRunners;
         h.app.focus_paths[TuiTab::kRunners] = {"runner_list"};
       },
       char_key(U'w'), posts(posted::kSaveConfig)},
      {"register Enter on Connect",
       [](Harness& h) {
         // Unlike the cases with a draft, this one delivers an empty optional, which leaves the
         // app without a config, and then focuses the submit button of the register pane.
         h.queue->post(ev::ConfigLoaded{std::optional<config::Config>{}});
         h.pump();
         h.app.focus_paths[TuiTab::kGeneral] = {"register", "register:submit"};
       },
       code_key(KeyCode::kEnter), posts(posted::kSubmitRegistration)},
  };
  // Each case runs first in a burst and then alone, each time on a new Harness, so an overlay,
  // event or changed setting from one run cannot affect the other.
  for (const DecisionCase& c : cases) {
    for (bool alone : {false, true}) {
      // The first two letters of the name choose the starting tab: "approvals a" opens on
      // Approvals, while "add runner Enter on Submit" differs at the second letter and opens on
      // General. Keep this in mind when naming a new case.
      Harness h(c.what[0] == 'a' && c.what[1] == 'p' ? TuiTab::kApprovals : TuiTab::kGeneral);
      // The pump after setup drains whatever setup posted, so the one after the key returns only
      // what the key led to.
      c.setup(h);
      (void)h.pump();
      if (alone) {
        h.key(c.key);
      } else {
        h.burst_key(c.key);
      }
      const std::vector<std::size_t> posted = h.pump();
      // Checks both directions: "exit y" must set should_quit when alone and must leave it unset
      // in a burst.
      EXPECT_EQ(c.acted(h, posted), alone) << c.what << (alone ? ", alone" : ", in a burst");
    }
  }
}

// A burst still types into a form's field and moves through a list: only
// deciding is held back.
TEST(DecisionKeys, ABurstStillTypesAndMoves) {
  Harness h;
  h.app.overlays.push_back(make_add_runner_form("host", "/w/new"));
  for (char32_t c : std::u32string(U"tok")) h.burst_key(char_key(c));
  // The focus stays on the token field, which is where the three Downs to Submit are counted from.
  h.burst_key(code_key(KeyCode::kEnter));  // would go on to the next field
  h.key(code_key(KeyCode::kDown));
  h.key(code_key(KeyCode::kDown));
  h.key(code_key(KeyCode::kDown));
  h.key(code_key(KeyCode::kEnter));
  // This is the first pump of the test, so comparing the whole list shows that the burst Enter
  // posted nothing and the lone Enter submitted once.
  EXPECT_EQ(h.pump(), std::vector<std::size_t>{posted::kSubmitAddRunner});
  // The recorded call joins the typed token with the two values given to make_add_runner_form, so
  // "tok" proves that all three burst letters arrived in order.
  EXPECT_TRUE(std::find(h.tasks.calls.begin(), h.tasks.calls.end(), "add tok|host|/w/new") !=
              h.tasks.calls.end())
      << ::testing::PrintToString(h.tasks.calls);

  Harness list(TuiTab::kApprovals);
  ipc::ApprovalRecord a, b;
  a.approval_id = "one";
  b.approval_id = "two";
  // Two records give the pending list a second row for j to move to.
  list.queue->post(ev::ApprovalsLoaded{std::vector<ipc::ApprovalRecord>{a, b}});
  list.pump();
  list.app.focus_paths[TuiTab::kApprovals] = {"pending"};
  list.burst_key(char_key(U'j'));
  list.burst_key(char_key(U'3'));  // a tab key from fast typing still switches
  EXPECT_EQ(list.app.tab, TuiTab::kRuns);
}

}  // namespace
}  // namespace korvel::tui
