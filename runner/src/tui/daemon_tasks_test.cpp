#include "tui/daemon_tasks.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fstream>
#include <functional>

#include "config/config_file.h"
#include "config/mutate.h"
#include "platform/file_lock.h"
#include "testing/support/temp_dir.h"
#include "testing/support/windows_skip.h"
#include "tui/app.h"
#include "tui/key_router.h"
#include "tui/main_loop.h"

namespace korvel::tui {
namespace {

// Answers at once with what the test set, and records what was asked.
struct FakeDaemon : DaemonClient {
  Fetched<ipc::StatusSnapshot> status = FetchError{"connecting to runner IPC at /x: refused"};
  Fetched<std::vector<ipc::ApprovalRecord>> approvals = std::vector<ipc::ApprovalRecord>{};
  Fetched<std::vector<ipc::RunSummary>> runs = std::vector<ipc::RunSummary>{};
  std::vector<std::string> asked;
  void status_get(const std::filesystem::path& e, Done<ipc::StatusSnapshot> done) override {
    asked.push_back("status " + e.filename().string());
    done(status);
  }
  void approvals_list(const std::filesystem::path&, std::optional<std::string> runner,
                      Done<std::vector<ipc::ApprovalRecord>> done) override {
    asked.push_back("approvals " + runner.value_or("null"));
    done(approvals);
  }
  void runs_list(const std::filesystem::path&, std::optional<std::string> runner,
                 Done<std::vector<ipc::RunSummary>> done) override {
    asked.push_back("runs " + runner.value_or("null"));
    done(runs);
  }
  Fetched<std::monostate> decided = std::monostate{};
  void approvals_decide(const std::filesystem::path&, ipc::request::ApprovalsDecide r,
                        Done<std::monostate> done) override {
    asked.push_back("decide " + r.approval_id + " " + std::string(ipc::wire_name(r.decision)) +
                    " " + r.runner.value_or("null"));
    done(decided);
  }
};

struct TasksFixture : ::testing::Test {
  testing::TempDir dir;
  config::Paths paths{dir.path() / "cfg", dir.path() / "data", dir.path() / "data" / "runtime"};
  std::shared_ptr<AppEventQueue> queue = std::make_shared<AppEventQueue>();
  std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
  DaemonTasks tasks{daemon, [](std::function<void()> f) { f(); }};
  App app = tui_app_new(paths, TuiTab::kGeneral, AppEventSender(queue), FrameRequester(),
                        default_tab_views());

  AppEvent take() {
    auto e = queue->try_take();
    EXPECT_TRUE(e.has_value());
    return e ? std::move(*e) : AppEvent{ev::Quit{}};
  }
};

// The runs are the selected runner's; the approvals every runner's, so that
// one waiting on another runner is seen too.
TEST_F(TasksFixture, IpcLoadsPostTheirResultsWithTheSelectedRunner) {
  app.data.ipc_runner = "r1";
  tasks.spawn_status_load(app);
  auto status = take();
  ASSERT_TRUE(std::holds_alternative<ev::StatusLoaded>(status));
  EXPECT_EQ(std::get<1>(std::get<ev::StatusLoaded>(status).result).text,
            "connecting to runner IPC at /x: refused");
  tasks.spawn_approvals_load(app);
  EXPECT_TRUE(std::holds_alternative<ev::ApprovalsLoaded>(take()));
  tasks.spawn_runs_load(app);
  EXPECT_TRUE(std::holds_alternative<ev::RunsLoaded>(take()));
  EXPECT_EQ(daemon->asked, (std::vector<std::string>{
                               "status " + config::ipc_socket_path(paths).filename().string(),
                               "approvals null", "runs r1"}));
}

// The decision goes first, the list is fetched afresh whatever the daemon
// said, and a refusal travels with the list so the Approvals tab shows it.
TEST_F(TasksFixture, ApprovalDecisionSendsThenRefetchesAndCarriesTheRefusal) {
  struct Case {
    Fetched<std::monostate> decided;
    std::optional<std::string> refusal;
  } cases[] = {
      {std::monostate{}, std::nullopt},
      {FetchError{"approval a1 has expired"}, "decision not taken: approval a1 has expired"},
      {FetchError{"connecting to runner IPC at /x: refused"},
       "decision not taken: connecting to runner IPC at /x: refused"},
  };
  for (const auto& c : cases) {
    daemon->asked.clear();
    daemon->decided = c.decided;
    ipc::ApprovalRecord left;
    left.approval_id = "a2";
    daemon->approvals = std::vector<ipc::ApprovalRecord>{left};
    app.data.ipc_runner = "shown";
    tasks.spawn_approval_decision(
        app, ev::DecideApproval{"a1", util::Uuid{}, model::ApprovalDecision::AcceptForSession},
        "owner");
    auto e = take();
    ASSERT_TRUE(std::holds_alternative<ev::ApprovalsLoaded>(e));
    auto& loaded = std::get<ev::ApprovalsLoaded>(e);
    EXPECT_TRUE(loaded.after_decision);
    EXPECT_EQ(loaded.refusal, c.refusal);
    ASSERT_EQ(loaded.result.index(), 0u);
    EXPECT_EQ(std::get<0>(loaded.result).at(0).approval_id, "a2");
    EXPECT_EQ(daemon->asked,
              (std::vector<std::string>{"decide a1 accept_for_session owner", "approvals null"}));
  }
}

TEST_F(TasksFixture, ConfigLoadTellsAMissingFileFromABadOne) {
  auto loaded = [&] {
    tasks.spawn_config_load(app);
    auto e = take();
    return std::get<ev::ConfigLoaded>(std::move(e)).result;
  };
  auto missing = loaded();
  ASSERT_EQ(missing.index(), 0u);
  EXPECT_FALSE(std::get<0>(missing).has_value());

  ASSERT_TRUE(config::save_config(paths, config::new_config("https://cloud.example")).ok());
  auto good = loaded();
  ASSERT_EQ(good.index(), 0u);
  ASSERT_TRUE(std::get<0>(good).has_value());
  EXPECT_EQ(std::get<0>(good)->daemon.cloud_url, "https://cloud.example");

  std::ofstream(config::config_toml_path(paths)) << "[daemon\n";
  auto bad = loaded();
  ASSERT_EQ(bad.index(), 1u);
  EXPECT_NE(std::get<1>(bad).text.find("parsing"), std::string::npos) << std::get<1>(bad).text;
}

// The save writes under the configuration lock onto what is on disk at that
// moment: another writer's change survives beside the user's edit; a clash, or
// a merged result that fails validation, leaves the file as the other writer
// left it.
TEST_F(TasksFixture, ConfigSaveMergesOntoTheFileAndRefusesClashes) {
  auto runner = [](const char* name, std::uint8_t n) {
    config::RunnerConfig r;
    r.name = name;
    util::Uuid::Bytes b{};
    b[15] = n;
    r.runner_id = util::Uuid(b);
    r.workspace.working_dir = std::string("/w/") + name;
    r.project_slug = "WEB";
    return r;
  };
  config::Config base = config::new_config("https://cloud.example");
  base.runner = {runner("a", 1), runner("b", 2)};
  using Change = std::function<void(config::Config&)>;
  const Change add_c = [&](config::Config& c) { c.runner.push_back(runner("c", 3)); };
  struct Case {
    const char* what;
    Change edit;   // the user's, in the draft
    Change other;  // another writer's, on disk meanwhile
    bool conflict;
    const char* refusal;  // in the failure text; null when the save goes through
  } cases[] = {
      {"runner added meanwhile stays beside the edit",
       [](config::Config& c) { c.runner[0].codex.binary = "/x/codex"; }, add_c, false, nullptr},
      {"runner removed meanwhile, not edited here, stays removed",
       [](config::Config& c) { c.daemon.log_level = "warn"; },
       [](config::Config& c) { c.runner.pop_back(); }, false, nullptr},
      {"one field changed on both sides", [](config::Config& c) { c.daemon.log_level = "warn"; },
       [](config::Config& c) { c.daemon.log_level = "debug"; }, true, "daemon log_level"},
      {"rename onto the name of a runner added meanwhile",
       [](config::Config& c) { c.runner[1].name = "c"; }, add_c, false, "share the name c"},
  };
  for (const Case& c : cases) {
    config::Config draft = base;
    c.edit(draft);
    config::Config disk = base;
    c.other(disk);
    ASSERT_TRUE(config::save_config(paths, disk).ok()) << c.what;
    const auto before = config::load_config(paths);
    ASSERT_TRUE(before.ok()) << before.error().full();

    tasks.spawn_config_save(app, draft, base, false);
    AppEvent e = take();
    ASSERT_TRUE(std::holds_alternative<ev::ConfigSaved>(e)) << c.what;
    const auto& saved = std::get<ev::ConfigSaved>(e);
    EXPECT_EQ(saved.conflict, c.conflict) << c.what;
    EXPECT_EQ(saved.sent, draft) << c.what;
    const auto after = config::load_config(paths);
    ASSERT_TRUE(after.ok()) << after.error().full();
    if (c.refusal) {
      ASSERT_EQ(saved.result.index(), 1u) << c.what;
      EXPECT_NE(std::get<1>(saved.result).text.find(c.refusal), std::string::npos)
          << c.what << ": " << std::get<1>(saved.result).text;
      EXPECT_EQ(*after, *before) << c.what << ": the file is untouched";
      continue;
    }
    ASSERT_EQ(saved.result.index(), 0u) << c.what << ": " << std::get<1>(saved.result).text;
    // What was written is the other writer's file with the user's edit on it.
    config::Config want = *before;
    c.edit(want);
    EXPECT_EQ(*after, want) << c.what;
    EXPECT_EQ(std::get<0>(saved.result), *after) << c.what;
  }
}

}  // namespace
}  // namespace korvel::tui

namespace korvel::tui {
namespace {

// A key pressed by itself, as the terminal input marks one.
kit::KeyEvent pressed(char32_t c) {
  kit::KeyEvent k = kit::char_key(c);
  k.alone = true;
  return k;
}

// The save tells whether what it wrote differs from the file it found in
// what the daemon reads: that file stands for what the running daemon took.
TEST_F(TasksFixture, ConfigSaveTellsWhetherItChangedWhatTheDaemonReads) {
  config::Config base = config::new_config("https://cloud.example");
  config::RunnerConfig r;
  r.name = "a";
  r.runner_id = util::Uuid(util::Uuid::Bytes{1});
  r.workspace.working_dir = "/w/a";
  r.project_slug = "WEB";
  base.runner = {r};
  using Change = std::function<void(config::Config&)>;
  const Change none = [](config::Config&) {};
  const Change daemon_field = [](config::Config& c) { c.daemon.log_level = "warn"; };
  // The Claude Code section of a Codex runner: kept for a later change of
  // kind, consulted by nobody until then.
  const Change kept_field = [](config::Config& c) { c.runner[0].claude_code.binary = "/x/claude"; };
  struct Case {
    const char* what;
    Change edit;   // the user's
    Change other;  // another writer's, on disk before the save
    bool changed, daemon_changed;
  } cases[] = {
      {"a daemon field", daemon_field, none, true, true},
      {"another kind's program", kept_field, none, true, false},
      {"both",
       [&](config::Config& c) {
         daemon_field(c);
         kept_field(c);
       },
       none, true, true},
      {"another kind's program, the file had the daemon field already", kept_field, daemon_field,
       true, false},
      {"what the file held already", daemon_field, daemon_field, false, false},
  };
  for (const Case& c : cases) {
    config::Config disk = base;
    c.other(disk);
    ASSERT_TRUE(config::save_config(paths, disk).ok()) << c.what;
    config::Config draft = base;
    c.edit(draft);
    tasks.spawn_config_save(app, draft, base, false);
    AppEvent e = take();
    ASSERT_TRUE(std::holds_alternative<ev::ConfigSaved>(e)) << c.what;
    const auto& saved = std::get<ev::ConfigSaved>(e);
    ASSERT_EQ(saved.result.index(), 0u) << c.what << ": " << std::get<1>(saved.result).text;
    EXPECT_EQ(saved.changed, c.changed) << c.what;
    EXPECT_EQ(saved.daemon_changed, c.daemon_changed) << c.what;
  }
}

// The loop and the real tasks against a real config.toml that a second
// process changes (under the configuration lock, as `korvel runner add` and
// `korvel config` do) while the UI holds unsaved edits.
struct DirtyDraftFixture : TasksFixture {
  static config::RunnerConfig runner(const char* name, std::uint8_t n) {
    config::RunnerConfig r;
    r.name = name;
    util::Uuid::Bytes b{};
    b[15] = n;
    r.runner_id = util::Uuid(b);
    r.workspace.working_dir = std::string("/w/") + name;
    r.project_slug = "WEB";
    return r;
  }
  void SetUp() override {
    config::Config c = config::new_config("https://cloud.example");
    c.runner = {runner("a", 1), runner("b", 2)};
    c.daemon.log_retention_days = 30;
    ASSERT_TRUE(config::save_config(paths, c).ok());
    tick();
    ASSERT_TRUE(app.data.config_draft.has_value());
  }
  // Applies what the tasks post, as the loop does.
  void pump() {
    for (int guard = 0; guard < 100; ++guard) {
      auto e = queue->try_take();
      if (!e) return;
      handle_app_event(app, std::move(*e), tasks, [] {});
    }
  }
  // The loop's tick: config.toml read again.
  void tick() {
    app.data.config_loading = false;
    tasks.spawn_config_load(app);
    pump();
  }
  void another_process_writes(const std::function<void(config::Config&)>& change) {
#ifdef _WIN32
    (void)change;
    FAIL() << korvel::testing::windows_gap::kProcesses;
#else
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto done = config::mutate_config(paths, [&](config::Config& c) -> Status {
        change(c);
        return {};
      });
      ::_exit(done.ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#endif
  }
  config::Config on_disk() {
    auto c = config::load_config(paths);
    EXPECT_TRUE(c.ok()) << c.error().full();
    return c.ok() ? *c : config::Config{};
  }
};

TEST_F(DirtyDraftFixture, WKeepsWhatAnotherWriterChangedAndReportsAFieldBothChanged) {
  // Another process changes the file meanwhile, through a change made here.
  KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kProcesses);
  app.data.config_draft->daemon.log_level = "warn";
  another_process_writes([](config::Config& c) { c.daemon.log_retention_days = 45; });
  tick();  // the draft's untouched fields follow the file; the edit stays
  EXPECT_EQ(app.data.config_draft->daemon.log_retention_days, 45u);
  EXPECT_EQ(app.data.config_draft->daemon.log_level, "warn");
  EXPECT_TRUE(config_is_dirty(app.data));
  app.events.post(ev::SaveConfig{});
  pump();
  EXPECT_FALSE(app.data.save_error.has_value()) << *app.data.save_error;
  EXPECT_EQ(on_disk().daemon.log_retention_days, 45u) << "another writer's value was reverted";
  EXPECT_EQ(on_disk().daemon.log_level, "warn");
  EXPECT_FALSE(config_is_dirty(app.data));

  // Both sides change one field: a conflict, shown; the file keeps the other
  // writer's value, and the draft its edit until the user discards it.
  app.data.config_draft->daemon.log_retention_days = 60;
  another_process_writes([](config::Config& c) { c.daemon.log_retention_days = 90; });
  tick();
  EXPECT_EQ(app.data.config_draft->daemon.log_retention_days, 60u);
  app.events.post(ev::SaveConfig{});
  pump();
  ASSERT_TRUE(app.data.save_error.has_value());
  EXPECT_EQ(*app.data.save_error,
            "save failed: config.toml changed on disk meanwhile: daemon log_retention_days");
  EXPECT_EQ(on_disk().daemon.log_retention_days, 90u);
  // The conflict asks which side wins; taking theirs drops the edit and
  // loads the file, whose values the draft then shows.
  ASSERT_EQ(app.overlays.size(), 1u);
  handle_tui_key(app, pressed(U't'));
  pump();
  EXPECT_TRUE(app.overlays.empty());
  EXPECT_FALSE(app.data.save_error.has_value());
  EXPECT_EQ(app.data.config_draft->daemon.log_retention_days, 90u);
  EXPECT_FALSE(config_is_dirty(app.data));
  EXPECT_EQ(on_disk().daemon.log_retention_days, 90u);

  // The same conflict again; keeping mine writes the edit over theirs and
  // leaves what else the other writer changed.
  app.data.config_draft->daemon.log_retention_days = 60;
  another_process_writes([](config::Config& c) {
    c.daemon.log_retention_days = 120;
    c.daemon.log_level = "debug";
  });
  tick();
  app.events.post(ev::SaveConfig{});
  pump();
  ASSERT_EQ(app.overlays.size(), 1u);
  handle_tui_key(app, pressed(U'k'));
  pump();
  EXPECT_TRUE(app.overlays.empty());
  EXPECT_FALSE(app.data.save_error.has_value()) << *app.data.save_error;
  EXPECT_EQ(on_disk().daemon.log_retention_days, 60u);
  EXPECT_EQ(on_disk().daemon.log_level, "debug");
  EXPECT_FALSE(config_is_dirty(app.data));
}

// The other writer removed a runner the draft edited. Keeping mine cannot
// bring the runner back: its edits are dropped, the result line says so, and
// the other edits are saved instead of the same conflict coming back.
TEST_F(DirtyDraftFixture, KeepMineOverARemovedRunnerSavesTheOtherEdits) {
  // The other writer is a process of its own.
  KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kProcesses);
  config::Config& draft = *app.data.config_draft;
  draft.runner[0].approval_policy.auto_approve_network =
      !draft.runner[0].approval_policy.auto_approve_network;
  const bool b_network = !draft.runner[1].approval_policy.auto_approve_network;
  draft.runner[1].approval_policy.auto_approve_network = b_network;
  draft.daemon.log_level = "warn";
  another_process_writes([](config::Config& c) { c.runner.erase(c.runner.begin()); });
  tick();
  app.events.post(ev::SaveConfig{});
  pump();
  ASSERT_EQ(app.overlays.size(), 1u);
  EXPECT_EQ(app.data.save_error,
            "save failed: config.toml changed on disk meanwhile: runner \"a\" was removed");
  handle_tui_key(app, pressed(U'k'));
  pump();
  EXPECT_TRUE(app.overlays.empty());
  EXPECT_EQ(app.data.save_error,
            "saved without the edits of runner \"a\": removed from config.toml meanwhile");
  const config::Config disk = on_disk();
  ASSERT_EQ(disk.runner.size(), 1u);
  EXPECT_EQ(disk.runner[0].name, "b");
  EXPECT_EQ(disk.runner[0].approval_policy.auto_approve_network, b_network);
  EXPECT_EQ(disk.daemon.log_level, "warn");
  EXPECT_FALSE(config_is_dirty(app.data));
  EXPECT_EQ(app.data.config_draft->runner.size(), 1u);
}

// Another process holds the configuration lock: the save gives up after its
// wait with the reason, writes nothing and keeps the edit; freed, it saves.
TEST_F(DirtyDraftFixture, ALockHeldByAnotherProcessFailsTheSaveAndKeepsTheDraft) {
#ifdef _WIN32
  GTEST_SKIP() << korvel::testing::windows_gap::kProcesses;
#else
  tasks.set_lock_wait(std::chrono::milliseconds(200));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto lock = platform::FileLock::open(config::config_lock_path(paths));
    if (!lock.ok() || !lock->lock().ok()) ::_exit(1);
    (void)!::write(ready[1], "L", 1);
    ::pause();  // holds the lock until killed
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  const config::Config before = on_disk();
  app.data.config_draft->daemon.log_level = "warn";
  app.events.post(ev::SaveConfig{});
  pump();
  ASSERT_TRUE(app.data.save_error.has_value());
  EXPECT_EQ(*app.data.save_error, "save failed: locking config lock " +
                                      config::config_lock_path(paths).string() +
                                      ": config.toml is locked by another korvel process");
  EXPECT_FALSE(app.data.saving);
  EXPECT_EQ(app.data.config_draft->daemon.log_level, "warn");
  EXPECT_EQ(on_disk(), before);
  ::kill(holder, SIGKILL);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  app.events.post(ev::SaveConfig{});
  pump();
  EXPECT_FALSE(app.data.save_error.has_value()) << *app.data.save_error;
  EXPECT_EQ(on_disk().daemon.log_level, "warn");
#endif
}

TEST_F(DirtyDraftFixture, SaveAndExitGoesThroughTheLockedMergeAndQuitsOnlyWhenSaved) {
  // Another process changes the file meanwhile, through a change made here.
  KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kProcesses);
  // A runner added by another command while the UI had edits survives.
  app.data.config_draft->daemon.log_level = "warn";
  another_process_writes([](config::Config& c) { c.runner.push_back(runner("c", 3)); });
  app.events.post(ev::SaveAndQuit{});
  pump();
  EXPECT_TRUE(app.should_quit);
  EXPECT_FALSE(app.data.save_error.has_value()) << *app.data.save_error;
  ASSERT_EQ(on_disk().runner.size(), 3u);
  EXPECT_EQ(on_disk().runner[2].name, "c");
  EXPECT_EQ(on_disk().daemon.log_level, "warn");

  // Renamed onto a name another command took meanwhile: refused whole, the UI
  // stays with the reason and the file is as the other writer left it.
  app.should_quit = false;
  tick();
  app.data.config_draft->runner[1].name = "d";
  another_process_writes([](config::Config& c) { c.runner.push_back(runner("d", 4)); });
  const config::Config before = on_disk();
  app.events.post(ev::SaveAndQuit{});
  pump();
  EXPECT_FALSE(app.should_quit);
  ASSERT_TRUE(app.data.save_error.has_value());
  EXPECT_NE(app.data.save_error->find("share the name d"), std::string::npos)
      << *app.data.save_error;
  EXPECT_EQ(on_disk(), before);
  EXPECT_FALSE(app.data.quit_after_save);
}

}  // namespace
}  // namespace korvel::tui
