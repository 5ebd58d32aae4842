// The loop's side of the actions that change the machine: the UI-task work
// before each task, and what the results do to the screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tui/test_harness.h"

namespace korvel::tui {
namespace {

config::Config two_runners() {
  config::Config c = config_with_runners({"a", "b"});
  c.runner[0].runner_id = uuid_n(1);
  c.runner[1].runner_id = uuid_n(2);
  c.runner[0].workspace.working_dir = "/w/a";
  c.runner[1].workspace.working_dir = "/w/b";
  for (auto& r : c.runner) r.project_slug = "WEB";
  return c;
}

void load(Harness& h, const config::Config& c) {
  h.queue->post(ev::ConfigLoaded{std::optional<config::Config>{c}});
  h.pump();
}

TEST(Actions, SaveChecksTheWholeConfigurationFirst) {
  Harness h;
  h.queue->post(ev::SaveConfig{});
  h.pump();
  EXPECT_TRUE(h.tasks.saves.empty()) << "nothing to save without a draft";

  load(h, two_runners());
  h.app.data.config_draft->runner[1].name = "a";  // two runners of one name
  h.queue->post(ev::SaveConfig{});
  h.pump();
  EXPECT_TRUE(h.tasks.saves.empty());
  ASSERT_TRUE(h.app.data.save_error.has_value());
  EXPECT_TRUE(h.app.data.save_error->starts_with("save failed: ")) << *h.app.data.save_error;
  EXPECT_NE(h.app.data.save_error->find("share the name a"), std::string::npos)
      << *h.app.data.save_error;

  h.app.data.config_draft->runner[1].name = "c";
  h.queue->post(ev::SaveConfig{});
  h.pump();
  ASSERT_EQ(h.tasks.saves.size(), 1u);
  EXPECT_EQ(h.tasks.saves[0].first, *h.app.data.config_draft);
  EXPECT_EQ(h.tasks.saves[0].second, two_runners()) << "the base is what was read";
}

// `w` restarts the service after the save: with runs or chat turns in hand
// the user is told how many fail and decides; without, it saves at once.
// Save & Exit restarts nothing and never asks.
TEST(Actions, ASaveThatRestartsBusyWorkAsksFirst) {
  Harness h;
  load(h, two_runners());
  h.app.data.config_draft->daemon.log_level = "warn";
  ipc::StatusSnapshot s;
  s.runners.resize(2);
  s.runners[0].current_run = ipc::CurrentRunSummary{};
  s.runners[1].chat_turns = {uuid_n(7)};
  h.queue->post(ev::StatusLoaded{s});
  h.pump();
  for (const char32_t answer : {U'n', U'y'}) {
    h.queue->post(ev::SaveConfig{});
    h.pump();
    EXPECT_TRUE(h.tasks.saves.empty());
    ASSERT_EQ(h.app.overlays.size(), 1u);
    EXPECT_NE(
        h.render().find("saving restarts the service: 2 runs or chat turns in flight will fail"),
        std::string::npos)
        << h.render();
    h.key(char_key(answer));
    h.pump();
    EXPECT_TRUE(h.app.overlays.empty());
    EXPECT_EQ(h.tasks.saves.size(), answer == U'y' ? 1u : 0u);
  }
  // Shown at once, until the save's answer comes.
  EXPECT_TRUE(h.app.data.saving);
  EXPECT_NE(h.rows().back().find("saving…"), std::string::npos) << h.rows().back();
  h.queue->post(ev::ConfigSaved{FetchError{"locking config lock /cfg/.config.lock: config.toml is "
                                           "locked by another korvel process"},
                                *h.app.data.config_draft});
  h.pump();
  EXPECT_FALSE(h.app.data.saving);
  EXPECT_EQ(h.rows().back().find("saving…"), std::string::npos) << h.rows().back();

  h.tasks.saves.clear();
  h.queue->post(ev::SaveAndQuit{});
  h.pump();
  EXPECT_TRUE(h.app.overlays.empty());
  EXPECT_EQ(h.tasks.saves.size(), 1u);

  Harness idle;
  load(idle, two_runners());
  idle.app.data.config_draft->daemon.log_level = "warn";
  idle.queue->post(ev::SaveConfig{});
  idle.pump();
  EXPECT_TRUE(idle.app.overlays.empty());
  EXPECT_EQ(idle.tasks.saves.size(), 1u);
}

// A save that changes nothing restarts nothing: with nothing edited nothing
// is written (nor asked, with a run in hand); a save the file already held
// reloads nothing.
TEST(Actions, ASaveThatChangesNothingRestartsNothing) {
  Harness h;
  load(h, two_runners());
  ipc::StatusSnapshot s;
  s.runners.resize(1);
  s.runners[0].current_run = ipc::CurrentRunSummary{};
  h.queue->post(ev::StatusLoaded{s});
  h.pump();
  h.tasks.calls.clear();
  h.queue->post(ev::SaveConfig{});
  h.pump();
  EXPECT_TRUE(h.tasks.saves.empty());
  EXPECT_TRUE(h.app.overlays.empty());
  EXPECT_NE(h.render().find("nothing to save"), std::string::npos) << h.render();

  h.app.data.config_draft->daemon.log_level = "warn";
  const config::Config sent = *h.app.data.config_draft;
  h.queue->post(ev::ConfigSaved{sent, sent, false, {}, false});
  h.pump();
  EXPECT_EQ(std::count(h.tasks.calls.begin(), h.tasks.calls.end(), "reload"), 0);
  EXPECT_EQ(h.app.data.config_saved, sent);
  h.queue->post(ev::ConfigSaved{sent, sent, false, {}, true});
  h.pump();
  EXPECT_EQ(std::count(h.tasks.calls.begin(), h.tasks.calls.end(), "reload"), 1);
}

// A save restarts the service only when it changed what the daemon reads:
// one that changed only what nothing running consults (here a program
// section the runner's kind does not use) neither asks with a run in hand
// nor restarts, and says the service keeps running.
TEST(Actions, ASaveRestartsTheServiceOnlyForWhatTheDaemonReads) {
  using Edit = std::function<void(config::Config&)>;
  const Edit daemon_field = [](config::Config& c) { c.daemon.log_level = "warn"; };
  // Runners a and b run Codex: their Claude Code sections are only kept.
  const Edit other_kind = [](config::Config& c) { c.runner[0].claude_code.binary = "/x/claude"; };
  struct Case {
    const char* what;
    Edit edit;
    bool daemon_reads;  // the daemon reads a field the save changed
  } cases[] = {
      {"a daemon field", daemon_field, true},
      {"a program section the runner's kind does not use", other_kind, false},
      {"both",
       [&](config::Config& c) {
         other_kind(c);
         daemon_field(c);
       },
       true},
  };
  for (const Case& c : cases) {
    Harness h;
    load(h, two_runners());
    ipc::StatusSnapshot s;
    s.runners.resize(1);
    s.runners[0].current_run = ipc::CurrentRunSummary{};
    h.queue->post(ev::StatusLoaded{s});
    h.pump();
    c.edit(*h.app.data.config_draft);
    h.queue->post(ev::SaveConfig{});
    h.pump();
    EXPECT_EQ(h.app.overlays.size(), c.daemon_reads ? 1u : 0u) << c.what;
    if (c.daemon_reads) {
      EXPECT_NE(h.render().find("saving restarts the service"), std::string::npos) << c.what << "\n"
                                                                                   << h.render();
      h.key(char_key(U'y'));
      h.pump();
    }
    ASSERT_EQ(h.tasks.saves.size(), 1u) << c.what;
    const config::Config sent = *h.app.data.config_draft;
    h.tasks.calls.clear();
    h.queue->post(ev::ConfigSaved{sent, sent, false, {}, true, c.daemon_reads});
    h.pump();
    EXPECT_EQ(std::count(h.tasks.calls.begin(), h.tasks.calls.end(), "reload"),
              c.daemon_reads ? 1 : 0)
        << c.what;
    EXPECT_EQ(h.render().find("nothing the daemon reads changed: the service keeps running") !=
                  std::string::npos,
              !c.daemon_reads)
        << c.what << "\n"
        << h.render();
  }
  // A daemon that does not answer is not started for them either.
  Harness down;
  load(down, two_runners());
  other_kind(*down.app.data.config_draft);
  const config::Config sent = *down.app.data.config_draft;
  down.tasks.calls.clear();
  down.queue->post(ev::ConfigSaved{sent, sent, false, {}, true, false});
  down.pump();
  EXPECT_EQ(std::count(down.tasks.calls.begin(), down.tasks.calls.end(), "reload"), 0);
  EXPECT_NE(down.render().find("the service was not started"), std::string::npos) << down.render();
}

TEST(Actions, SaveResults) {
  Harness h;
  load(h, two_runners());
  h.app.data.config_draft->daemon.log_level = "warn";
  const config::Config sent = *h.app.data.config_draft;
  // Written, with a runner another writer added merged in: both copies take it.
  config::Config written = sent;
  written.runner.push_back(config_with_runners({"z"}).runner[0]);
  h.tasks.calls.clear();
  h.queue->post(ev::ConfigSaved{written, sent});
  h.pump();
  EXPECT_EQ(h.app.data.config_saved, written);
  EXPECT_EQ(h.app.data.config_draft, written);
  EXPECT_EQ(h.tasks.calls, std::vector<std::string>{"reload"});
  // An edit made while the save ran stays in the draft.
  h.app.data.config_draft->daemon.log_level = "error";
  const config::Config later = *h.app.data.config_draft;
  h.queue->post(ev::ConfigSaved{written, sent});
  h.pump();
  EXPECT_EQ(h.app.data.config_draft, later);
  // A conflict: reported, nothing reloaded, draft and its base kept.
  h.tasks.calls.clear();
  const config::Config base = *h.app.data.config_saved;
  h.queue->post(ev::ConfigSaved{
      FetchError{"config.toml changed on disk meanwhile: daemon log_level"}, sent, true});
  h.pump();
  EXPECT_EQ(h.app.data.save_error,
            "save failed: config.toml changed on disk meanwhile: daemon log_level");
  EXPECT_EQ(std::count(h.tasks.calls.begin(), h.tasks.calls.end(), "reload"), 0);
  EXPECT_EQ(h.app.data.config_draft, later);
  EXPECT_EQ(h.app.data.config_saved, base);
}

TEST(Actions, CleanDraftFollowsTheFileAndDirtyDraftStays) {
  Harness h;
  load(h, two_runners());
  config::Config other = two_runners();
  other.runner.pop_back();  // another writer removed b
  load(h, other);
  EXPECT_EQ(h.app.data.config_draft, other);
  h.app.data.config_draft->daemon.auto_update = false;
  // b is back on disk: a draft with edits takes it in and keeps its edit;
  // the file is its new base.
  load(h, two_runners());
  EXPECT_EQ(h.app.data.config_draft->runner.size(), 2u);
  EXPECT_FALSE(h.app.data.config_draft->daemon.auto_update);
  EXPECT_EQ(h.app.data.config_saved, two_runners());
  // A field the other writer changed and the user edited too: draft and base
  // stay, for the save to report.
  config::Config clash = two_runners();
  clash.daemon.auto_update = true;
  clash.daemon.log_level = "debug";
  h.app.data.config_draft->daemon.log_level = "warn";
  const config::Config draft = *h.app.data.config_draft;
  load(h, clash);
  EXPECT_EQ(h.app.data.config_draft, draft);
  EXPECT_EQ(h.app.data.config_saved, two_runners());
}

TEST(Actions, ServiceMessagesAndReports) {
  Harness h;
  load(h, two_runners());
  h.queue->post(ev::StartService{});
  h.pump();
  EXPECT_EQ(h.app.data.service_message, "starting service…");
  EXPECT_EQ(h.tasks.calls.back(), "service start");
  h.queue->post(ev::ServiceActionDone{"service started."});
  auto kinds = h.pump();
  EXPECT_EQ(h.app.data.service_message, "service started.");
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), kRefresh), kinds.end());
  h.queue->post(ev::StopService{});
  h.pump();
  EXPECT_EQ(h.app.data.service_message, "stopping service…");
  // Two reports: the later one shows.
  h.queue->post(ev::ActionReported{ActionReport{"first", "active", std::nullopt, true}});
  h.queue->post(ev::ActionReported{
      ActionReport{"daemon did not come up", "failed", std::string("no answer"), false}});
  h.pump();
  EXPECT_NE(h.render().find("✗ daemon did not come up"), std::string::npos);
}

struct RegisterFixture {
  Harness h;
  RegisterFixture() {
    h.queue->post(ev::ConfigLoaded{std::optional<config::Config>{}});
    h.pump();
  }
  FocusPath& path() { return focus_path(h.app, TuiTab::kGeneral); }
};

TEST(RegisterFlow, ScreenAndFieldKeys) {
  RegisterFixture f;
  auto rows = f.h.rows();
  EXPECT_EQ(rows[3], border_row("┌ Register with cloud ", 100));
  EXPECT_EQ(rows[4], "│" + pad("This dev machine isn't configured yet.", 98) + "│");
  EXPECT_EQ(rows[9], "│" + pad("   Cloud URL        http://localhost", 98) + "│");
  EXPECT_EQ(rows[10], "│" + pad("   Enrollment token ", 98) + "│");
  EXPECT_EQ(rows[11], "│" + pad("   Host label       build-host", 98) + "│");
  EXPECT_EQ(rows[13], "│" + pad("    Connect ", 98) + "│");
  EXPECT_EQ(rows[26], border_row("┌ Controls ", 100));

  f.h.key(code_key(KeyCode::kDown));   // onto the card
  f.h.key(code_key(KeyCode::kEnter));  // into the URL field
  EXPECT_EQ(f.path().back(), "register:cloud_url");
  // q and j are typed, not acted on.
  f.h.key(char_key(U'q'));
  f.h.key(char_key(U'j'));
  f.h.pump();
  EXPECT_TRUE(f.h.app.overlays.empty());
  EXPECT_EQ(f.h.app.data.register_form->cloud_url.text, "http://localhostqj");
  f.h.key(code_key(KeyCode::kHome));
  EXPECT_EQ(f.h.rows()[9], "│" + pad(" ▶ Cloud URL        ▊http://localhostqj", 98) + "│");
  f.h.key(code_key(KeyCode::kEnd));
  f.h.key(code_key(KeyCode::kTab));
  EXPECT_EQ(f.path().back(), "register:token");
  handle_tui_event(f.h.app, TuiPaste{"abc"});
  rows = f.h.rows();
  EXPECT_EQ(rows[10], "│" + pad(" ▶ Enrollment token ***▊", 98) + "│");
  EXPECT_EQ(rows[3], border_row("┌ Register with cloud * ", 100));
  handle_tui_event(f.h.app, TuiPaste{"defghijklmnopqrst"});
  EXPECT_EQ(f.h.rows()[10], "│" + pad(" ▶ Enrollment token ab…st▊", 98) + "│");
  EXPECT_EQ(f.h.app.data.register_form->token.text, "abcdefghijklmnopqrst");
  f.h.key(code_key(KeyCode::kDown));
  f.h.key(code_key(KeyCode::kEnter));
  EXPECT_EQ(f.path().back(), "register:submit");
  handle_tui_event(f.h.app, TuiPaste{"dropped"});
  f.h.key(code_key(KeyCode::kUp));
  EXPECT_EQ(f.path().back(), "register:host_label");
  EXPECT_EQ(f.h.app.data.register_form->host_label.text, "build-host");
}

TEST(RegisterFlow, SubmitOnceAndOutcomes) {
  RegisterFixture f;
  f.path() = {"register", "register:submit"};
  f.h.key(code_key(KeyCode::kEnter));
  f.h.pump();
  EXPECT_EQ(f.h.tasks.calls.back(), "register ");
  auto text = f.h.render();
  EXPECT_NE(text.find(" Connecting… "), std::string::npos);
  EXPECT_NE(text.find("contacting cloud…"), std::string::npos);
  // A second Enter while it runs starts no second task.
  f.h.key(code_key(KeyCode::kEnter));
  f.h.pump();
  EXPECT_EQ(std::count(f.h.tasks.calls.begin(), f.h.tasks.calls.end(), "register "), 1);

  f.h.queue->post(ev::RegistrationFailed{std::string("enrollment token is required")});
  f.h.pump();
  text = f.h.render();
  EXPECT_NE(text.find("enrollment token is required"), std::string::npos);
  EXPECT_NE(text.find(" Connect "), std::string::npos);
  // Esc on the button clears the error line.
  f.h.key(code_key(KeyCode::kEsc));
  EXPECT_FALSE(f.h.app.data.register_form->error.has_value());

  f.h.key(code_key(KeyCode::kEnter));
  f.h.pump();
  config::Config made = config_with_runners({"new-runner"});
  f.h.queue->post(ev::RegistrationDone{
      ActionReport{"daemon not connected", "active", std::string("timed out"), false}, made});
  f.h.pump();
  EXPECT_NE(f.h.render().find(
                "service did not reach cloud-connected state — check footer banner for detail"),
            std::string::npos);
  EXPECT_FALSE(f.h.app.data.config_draft.has_value());
  f.h.key(code_key(KeyCode::kEnter));
  f.h.pump();
  f.h.queue->post(
      ev::RegistrationDone{ActionReport{"daemon restarted", "active", std::nullopt, true}, made});
  f.h.pump();
  EXPECT_FALSE(f.h.app.data.register_form.has_value());
  EXPECT_NE(f.h.render().find("✓ daemon restarted"), std::string::npos);
}

}  // namespace
}  // namespace korvel::tui
