#include "tui/confirm_modals.h"

#include <gtest/gtest.h>

#include "tui/help_overlay.h"
#include "tui/test_harness.h"

namespace korvel::tui {
namespace {

struct Answer {
  std::vector<std::size_t> posted;  // event indices
  bool finished;
  bool keeps_lower;
};

Answer press(Overlay& layer, const std::vector<kit::KeyEvent>& keys) {
  auto queue = std::make_shared<AppEventQueue>();
  AppEventSender events(queue);
  KeyBindings bindings = build_key_bindings();
  OverlayCtx ctx{events, bindings, config::Paths{"/c", "/d", "/d/runtime"}};
  for (const auto& k : keys) layer.handle_key(k, ctx);
  Answer a{{}, layer.is_finished(), layer.keeps_lower_layers()};
  while (auto e = queue->try_take()) a.posted.push_back(e->index());
  return a;
}

constexpr std::size_t kSaveAndQuit = 20, kRemoveRunner = 18, kStopDaemon = 28;

TEST(ConfirmModals, Answers) {
  const auto ctrl_c = char_key(U'c', mods::kControl);
  struct Case {
    const char* what;
    std::function<std::unique_ptr<Overlay>()> make;
    std::vector<kit::KeyEvent> keys;
    std::vector<std::size_t> posted;
    bool finished;
  } cases[] = {
      {"stop: Y", make_stop_daemon_confirm, {char_key(U'Y')}, {kStopDaemon}, true},
      {"stop: Ctrl+Y",
       make_stop_daemon_confirm,
       {char_key(U'y', mods::kControl)},
       {kStopDaemon},
       true},
      {"stop: Enter declines", make_stop_daemon_confirm, {code_key(KeyCode::kEnter)}, {}, true},
      {"stop: Ctrl+C declines", make_stop_daemon_confirm, {ctrl_c}, {}, true},
      {"remove: y",
       [] { return make_remove_runner_confirm("a"); },
       {char_key(U'y')},
       {kRemoveRunner},
       true},
      {"remove: n", [] { return make_remove_runner_confirm("a"); }, {char_key(U'n')}, {}, true},
      {"exit clean: s and d do nothing",
       [] { return make_exit_confirm(false); },
       {char_key(U's'), char_key(U'd')},
       {},
       false},
      {"exit clean: y quits",
       [] { return make_exit_confirm(false); },
       {char_key(U'y')},
       {kQuit},
       true},
      {"exit clean: Left from Yes is No, Enter stays",
       [] { return make_exit_confirm(false); },
       {code_key(KeyCode::kLeft), code_key(KeyCode::kEnter)},
       {},
       true},
      {"exit clean: Ctrl+C ignored", [] { return make_exit_confirm(false); }, {ctrl_c}, {}, false},
      {"exit dirty: y does nothing",
       [] { return make_exit_confirm(true); },
       {char_key(U'y')},
       {},
       false},
      {"exit dirty: d quits without saving",
       [] { return make_exit_confirm(true); },
       {char_key(U'd')},
       {kQuit},
       true},
      {"exit dirty: S saves and quits",
       [] { return make_exit_confirm(true); },
       {char_key(U'S')},
       {kSaveAndQuit},
       true},
      {"exit dirty: Right twice is Cancel",
       [] { return make_exit_confirm(true); },
       {code_key(KeyCode::kRight), code_key(KeyCode::kRight), code_key(KeyCode::kEnter)},
       {},
       true},
      {"exit dirty: Right wraps to Save",
       [] { return make_exit_confirm(true); },
       {code_key(KeyCode::kRight), code_key(KeyCode::kRight), code_key(KeyCode::kRight),
        code_key(KeyCode::kEnter)},
       {kSaveAndQuit},
       true},
      {"exit dirty: Esc",
       [] { return make_exit_confirm(true); },
       {code_key(KeyCode::kEsc)},
       {},
       true},
  };
  for (const Case& c : cases) {
    auto layer = c.make();
    const Answer a = press(*layer, c.keys);
    EXPECT_EQ(a.posted, c.posted) << c.what;
    EXPECT_EQ(a.finished, c.finished) << c.what;
    if (a.finished) {
      EXPECT_EQ(a.keeps_lower, c.posted.empty()) << c.what;
    }
  }
}

TEST(ConfirmModals, QuitOpensTheExitBoxAndStopDaemonQuits) {
  Harness h;
  h.app.hooks = default_app_hooks();
  h.queue->post(ev::ConfigLoaded{std::optional<config::Config>{config_with_runners({"a"})}});
  h.pump();
  h.key(char_key(U'q'));
  h.pump();
  EXPECT_NE(h.render().find("┌ Exit ───"), std::string::npos);
  EXPECT_NE(h.render().find("Are you sure to exit?"), std::string::npos);
  h.key(code_key(KeyCode::kEsc));
  EXPECT_TRUE(h.app.overlays.empty());
  // An unsaved edit makes it the three-button box.
  h.app.data.config_draft->daemon.log_level = "warn";
  h.key(char_key(U'q'));
  h.pump();
  EXPECT_NE(h.render().find(" Save & Exit    Discard & Exit    Cancel "), std::string::npos);
  h.key(code_key(KeyCode::kEsc));
  h.key(char_key(U'Q'));
  h.pump();
  EXPECT_NE(h.render().find("Stop the runner daemon?"), std::string::npos);
  h.key(char_key(U'y'));
  h.pump();
  EXPECT_EQ(h.tasks.calls.back(), "stop daemon");
  EXPECT_TRUE(h.app.overlays.empty());
}

// At the standard 80×24 every box shows its question and the keys that
// answer it (a box's size has a floor that fits its text); on a smaller
// terminal it is cut to the screen, never drawn outside it.
TEST(ConfirmModals, EveryBoxShowsItsAnswersAt80x24) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<Overlay>()> make;
    std::vector<std::string> shown;
  } cases[] = {
      {"stop",
       make_stop_daemon_confirm,
       {"Stop the runner daemon?", "[y] yes     [any other key] cancel"}},
      {"remove",
       [] { return make_remove_runner_confirm("runner-with-a-long-name"); },
       {"Remove runner runner-with-a-long-name?", "runners on this machine keep running.",
        "[y] yes     [any other key] cancel"}},
      {"exit clean",
       [] { return make_exit_confirm(false); },
       {"Are you sure to exit?", " Yes ", " No ", "↵ confirm   ←/→ switch   y / n / Esc"}},
      {"exit unsaved",
       [] { return make_exit_confirm(true); },
       {"You have edits that haven't been written to disk.",
        " Save & Exit    Discard & Exit    Cancel ",
        "↵ confirm   ←/→ switch   s save   d discard   Esc cancel"}},
      {"help", [] { return std::make_unique<HelpOverlay>(); }, {"Korvel Runner — TUI help", "Esc"}},
  };
  for (const Case& c : cases) {
    Harness h;
    h.app.overlays.push_back(c.make());
    const std::string text = h.render(80, 24);
    for (const std::string& s : c.shown)
      EXPECT_NE(text.find(s), std::string::npos) << c.what << ": " << s << "\n" << text;
    const std::string tiny = h.render(30, 8);
    EXPECT_EQ(h.rows(30, 8).size(), 8u) << c.what;
    EXPECT_FALSE(tiny.empty());
  }
}

// What a box asks about is shown whole however narrow the screen: a long
// runner name or conflict reason goes on in the rows below.
TEST(ConfirmModals, ALongNameOrReasonIsNotCutOff) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<Overlay>()> make;
  } cases[] = {
      {"remove", [] { return make_remove_runner_confirm(std::string(70, 'r') + "-TAILNAME"); }},
      {"conflict",
       [] {
         return make_save_conflict_prompt(
             "runner alpha's approval policy was changed in config.toml by another writer "
             "while you edited it here, and so was its working dir: END_OF_REASON",
             false);
       }},
  };
  for (const Case& c : cases) {
    Harness h;
    h.app.overlays.push_back(c.make());
    const std::string text = h.render(80, 24);
    // The rows read on from one to the next, the borders between them left out.
    std::string joined;
    for (const std::string& row : h.rows(80, 24)) {
      const std::size_t from = row.find("│");
      const std::size_t to = row.rfind("│");
      if (from != std::string::npos && to > from) joined += row.substr(from + 3, to - from - 3);
    }
    EXPECT_TRUE(joined.find("r-TAILNAME?") != std::string::npos ||
                joined.find("dir: END_OF_REASON") != std::string::npos)
        << c.what << "\n"
        << text;
  }
}

}  // namespace
}  // namespace korvel::tui
