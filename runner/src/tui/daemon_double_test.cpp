// The four tabs drawn from what a daemon sends over a real local socket: a
// small server speaking the IPC framing with the model's own writers, and
// the UI's real client and tasks in front of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "config/config_file.h"
#include "ipc/endpoint.h"
#include "ipc/ipc_test_util.h"
#include "ipc/request.h"
#include "ipc/response.h"
#include "testing/support/temp_dir.h"
#include "testing/support/windows_skip.h"
#include "tui/daemon_tasks.h"
#include "tui/test_harness.h"
#include "util/async/runtime.h"

namespace korvel::tui {
namespace {

// Answers each request line with the reply `answer` gives; records the
// request kinds in arrival order.
class DaemonDouble {
 public:
  using Answer = std::function<ipc::Response(const ipc::Request&)>;
  DaemonDouble(async::Runtime& rt, std::filesystem::path endpoint, Answer answer)
      : answer_(std::move(answer)), served_(rt, endpoint) {
    served_.serve(serve());
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(m_);
    return seen_;
  }

 private:
  async::awaitable<void> serve() {
    for (;;) {
      auto stream = co_await served_.listener().accept();
      if (!stream) co_return;
      auto line = co_await stream->read_line();
      if (!line || !*line) continue;
      auto request = ipc::deserialize_request(**line);
      if (!request) continue;
      {
        std::lock_guard lock(m_);
        seen_.push_back(std::string(ipc::kRequestMethodNames[request->index()]));
        if (auto* d = std::get_if<ipc::request::ApprovalsDecide>(&*request))
          seen_.back() += " " + d->approval_id;
      }
      (void)co_await stream->write_line(ipc::serialize_response(answer_(*request)));
    }
  }
  Answer answer_;
  std::mutex m_;
  std::vector<std::string> seen_;
  ipc::testing::ServedListener served_;  // last: its task ends first
};

ipc::StatusSnapshot double_status() {
  ipc::StatusSnapshot s;
  s.daemon.cloud_url = "https://cloud.example";
  s.daemon.connected = true;
  s.daemon.uptime_secs = 7;
  for (auto [name, n] : {std::pair{"alpha", 1}, std::pair{"beta", 2}}) {
    ipc::RunnerStatusSnapshot r;
    r.name = name;
    r.runner_id = uuid_n(static_cast<std::uint8_t>(n));
    r.project_slug = "WEB";
    r.status = n == 1 ? ipc::RunnerStatus::Busy : ipc::RunnerStatus::Reconnecting;
    r.approvals_pending = n == 1 ? 1 : 0;
    r.last_heartbeat = util::Timestamp::from_unix(1'000'000 - 5);
    if (n == 1) {
      ipc::CurrentRunSummary run;
      run.run_id = uuid_n(9);
      run.status = "starting";
      run.events = 12;
      r.current_run = run;
      ipc::ObservabilitySnapshot o;
      o.last_event_kind = "item_completed";
      o.last_event_at = util::Timestamp::from_unix(1'000'000 - 3700);
      o.turn_count = 2;
      o.tokens = model::TokenUsage{10, 20, 30};
      o.agent_pid = 4242;
      o.agent_subprocess_alive = true;
      r.observability = o;
    }
    s.runners.push_back(r);
  }
  return s;
}

std::vector<ipc::ApprovalRecord> pending_approvals() {
  ipc::ApprovalRecord a;
  a.approval_id = "call-7";
  a.runner_id = uuid_n(1);
  a.run_id = uuid_n(9);
  a.kind = ipc::ApprovalKind::CommandExecution;
  a.payload = nlohmann::json{{"command", "git push"}};
  a.reason = "push to origin";
  a.requested_at = util::Timestamp::from_unix(1'000'000 - 60);
  return {a};
}

// The double serves one client at a time on its accepting task, and a named
// pipe keeps one instance listening: the terminal UI's fetches, started
// together, find the pipe busy (ERROR_PIPE_BUSY) where a Unix socket queues
// them.
[[maybe_unused]] constexpr const char* kDoubleOverThePipe =
    "the double serves one client at a time, and its pipe's one listening instance tells the "
    "fetches started together that it is busy";

struct DoubleFixture {
  async::Runtime rt{2};
  std::filesystem::path endpoint = ipc::testing::unique_endpoint("tui");
  std::mutex m;
  bool decided = false;
  DaemonDouble daemon{rt, endpoint, [this](const ipc::Request& r) { return answer(r); }};
  Harness h{TuiTab::kGeneral};
  DaemonTasks tasks{ipc_daemon_client(rt), [](std::function<void()> f) { f(); }};

  DoubleFixture() {
    h.app.data.socket_path = endpoint;
    h.app.data.now = [] { return util::Timestamp::from_unix(1'000'000); };
    config::Config cfg = config_with_runners({"alpha", "beta"});
    cfg.runner[0].runner_id = uuid_n(1);
    cfg.runner[1].runner_id = uuid_n(2);
    h.app.hooks = default_app_hooks();
    h.queue->post(ev::ConfigLoaded{std::optional<config::Config>{cfg}});
    h.pump();
  }

  ipc::Response answer(const ipc::Request& r) {
    std::lock_guard lock(m);
    if (std::holds_alternative<ipc::request::StatusGet>(r))
      return ipc::response::Status{double_status()};
    if (std::holds_alternative<ipc::request::ApprovalsList>(r))
      return ipc::response::Approvals{decided ? std::vector<ipc::ApprovalRecord>{}
                                              : pending_approvals()};
    if (std::holds_alternative<ipc::request::RunsList>(r)) {
      ipc::RunSummary run;
      run.run_id = uuid_n(8);
      run.status = "completed";
      run.started_at = util::Timestamp::from_unix(1'000'000 - 86400);
      run.title = "Fix the login page";
      return ipc::response::Runs{{run}};
    }
    if (std::holds_alternative<ipc::request::ApprovalsDecide>(r)) {
      decided = true;
      return ipc::response::Ack{};
    }
    return ipc::response::Error{ipc::RpcError{400, "unexpected"}};
  }

  // Applies events as they come back over the socket until `done`; bounded.
  template <typename Done>
  void pump_until(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    while (!done() && std::chrono::steady_clock::now() < until) {
      while (auto e = h.queue->try_take()) handle_app_event(h.app, std::move(*e), tasks, [] {});
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void load_everything() {
    h.app.data.suppress_approval_jump = true;  // no jump to the Approvals tab
    tasks.spawn_status_load(h.app);
    tasks.spawn_approvals_load(h.app);
    tasks.spawn_runs_load(h.app);
    pump_until([&] {
      return h.app.data.status && !h.app.data.approvals.empty() && !h.app.data.runs.empty();
    });
  }
};

TEST(DaemonDouble, FourTabsFromTheSocket) {
  KORVEL_SKIP_ON_WINDOWS(kDoubleOverThePipe);
  DoubleFixture f;
  f.load_everything();
  ASSERT_TRUE(f.h.app.data.status.has_value()) << f.h.app.data.status_error.value_or("");

  auto rows = f.h.rows();  // General
  EXPECT_EQ(rows[9], "│" + pad("● Cloud connected", 98) + "│");
  EXPECT_EQ(rows[10], "│" + pad("Cloud URL: https://cloud.example", 98) + "│");
  EXPECT_EQ(rows[12], "│" + pad("Runners:   2 configured", 98) + "│");

  set_tui_tab(f.h.app, TuiTab::kRunners);
  rows = f.h.rows();
  // Name, state and approvals first; the project is what the border cuts.
  EXPECT_TRUE(rows[4].starts_with("│▶ alpha Busy         approvals=1 p││")) << rows[4];
  EXPECT_TRUE(rows[5].starts_with("│  beta  Reconnecting             p││")) << rows[5];
  const std::string text = f.h.render();
  for (const char* want :
       {"Heartbeat   5s ago", "Last event  item_completed  (1h1m ago)", "Turns       2",
        "Tokens      in=10 out=20 total=30", "Agent       pid 4242 · alive",
        "Current run 00000000-0000-0000-0000-000000000009 (starting)"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;

  set_tui_tab(f.h.app, TuiTab::kRuns);
  rows = f.h.rows();
  EXPECT_EQ(rows[3], border_row("┌ Runners (1/2) ", 100)) << "the picker strip";
  EXPECT_EQ(rows[7], "│" + pad("01-11 13:46  completed  Fix the login page", 98) + "│");

  set_tui_tab(f.h.app, TuiTab::kApprovals);
  rows = f.h.rows();
  EXPECT_NE(rows[7].find("13:45:40  [alpha]  CommandExecution"), std::string::npos) << rows[7];
  EXPECT_NE(f.h.render().find("\"command\": \"git push\""), std::string::npos);
}

TEST(DaemonDouble, ApproveFromTheApprovalsTabAndStopTheDaemon) {
  KORVEL_SKIP_ON_WINDOWS(kDoubleOverThePipe);
  DoubleFixture f;
  f.load_everything();
  set_tui_tab(f.h.app, TuiTab::kApprovals);
  focus_path(f.h.app, TuiTab::kApprovals) = {"pending"};
  f.h.key(char_key(U'a'));
  // The tab switch's refresh fetches the list too; under load its older
  // answer can be applied after the decision's fresh one. The running UI's
  // next tick fetches again, so the wait does what the tick would.
  f.pump_until([&] {
    if (!f.h.app.data.approvals.empty() && !f.h.app.data.approvals_loading) {
      f.h.app.data.approvals_loading = true;
      f.tasks.spawn_approvals_load(f.h.app);
    }
    return f.h.app.data.approvals.empty();
  });
  EXPECT_TRUE(f.h.app.data.approvals.empty());
  // The decision, then the list read again after it. The UI's own refreshes
  // may ask for the list or the status at any time, so neither need be last.
  const auto seen = f.daemon.seen();
  const auto decided = std::find(seen.begin(), seen.end(), "approvals_decide call-7");
  ASSERT_NE(decided, seen.end());
  EXPECT_NE(std::find(decided, seen.end(), "approvals_list"), seen.end());

  f.h.key(char_key(U'Q'));
  f.pump_until([&] { return !f.h.app.overlays.empty(); });
  f.h.key(char_key(U'y'));
  f.pump_until([&] { return f.h.app.should_quit; });
  EXPECT_TRUE(f.h.app.should_quit);
  EXPECT_EQ(f.daemon.seen().back(), "approvals_decide __stop__");
}

TEST(DaemonDouble, StopWithNoDaemonStillQuits) {
  DoubleFixture f;
  f.h.app.data.socket_path = ipc::testing::unique_endpoint("none");
  f.tasks.spawn_stop_daemon(f.h.app);
  f.pump_until([&] { return f.h.app.should_quit; });
  EXPECT_TRUE(f.h.app.should_quit);
}

// A daemon that takes the connection and the request and never answers.
class WedgedDaemon {
 public:
  WedgedDaemon(async::Runtime& rt, const std::filesystem::path& endpoint) : served_(rt, endpoint) {
    served_.serve(serve());
  }
  int requests() {
    std::lock_guard lock(m_);
    return requests_;
  }

 private:
  async::awaitable<void> serve() {
    for (;;) {
      auto stream = co_await served_.listener().accept();
      if (!stream) co_return;
      auto line = co_await stream->read_line();
      std::lock_guard lock(m_);
      if (line && *line) ++requests_;
      held_.push_back(std::move(*stream));  // open, silent
    }
  }
  std::mutex m_;
  int requests_ = 0;
  std::vector<platform::LocalStream> held_;
  ipc::testing::ServedListener served_;  // last: its task ends first
};

// Every exchange with a daemon that never replies ends on its own: the tab
// shows the daemon as unreachable, keys are handled while the fetch waits, and
// stopping the daemon from the UI still quits.
TEST(DaemonDouble, AWedgedDaemonShowsAsUnreachableAndNothingWaitsForever) {
  KORVEL_SKIP_ON_WINDOWS(kDoubleOverThePipe);
  async::Runtime rt{2};
  const auto endpoint = ipc::testing::unique_endpoint("wedged");
  WedgedDaemon daemon(rt, endpoint);
  Harness h{TuiTab::kGeneral};
  DaemonTasks tasks{ipc_daemon_client(rt), [](std::function<void()> f) { f(); }};
  h.app.data.socket_path = endpoint;
  h.app.hooks = default_app_hooks();
  // A real configuration file: the tab switches below reload it.
  korvel::testing::TempDir dir;
  h.app.data.paths = config::Paths{dir.path() / "cfg", dir.path() / "data", dir.path() / "run"};
  config::Config cfg = config::new_config("https://cloud.example");
  cfg.runner = config_with_runners({"alpha"}).runner;
  cfg.runner[0].runner_id = uuid_n(1);
  cfg.runner[0].project_slug = "WEB";
  cfg.runner[0].workspace.working_dir = dir.path() / "alpha";
  ASSERT_TRUE(config::save_config(h.app.data.paths, cfg).ok());
  h.queue->post(ev::ConfigLoaded{std::optional<config::Config>{cfg}});
  h.pump();
  auto pump_until = [&](auto done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    while (!done() && std::chrono::steady_clock::now() < until) {
      while (auto e = h.queue->try_take()) handle_app_event(h.app, std::move(*e), tasks, [] {});
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };

  tasks.spawn_status_load(h.app);
  h.app.data.status_loading = true;  // as the loop's periodic load sets it
  // The request is out and unanswered; the UI goes on meanwhile.
  pump_until([&] { return daemon.requests() >= 1; });
  ASSERT_GE(daemon.requests(), 1);
  h.key(char_key(U'2'));
  EXPECT_EQ(h.app.tab, TuiTab::kRunners);
  h.key(char_key(U'1'));

  // The tab switches reload the configuration, which may fetch approvals as
  // well; whichever silent fetch gives up last names itself in the error.
  pump_until([&] {
    return h.app.data.status_error.has_value() && !h.app.data.status_loading &&
           !h.app.data.approvals_loading;
  });
  ASSERT_TRUE(h.app.data.status_error.has_value());
  const std::string& error = *h.app.data.status_error;
  EXPECT_TRUE(error.starts_with("status: ") || error.starts_with("approvals: ")) << error;
  EXPECT_NE(error.find("no reply from the daemon at "), std::string::npos) << error;
  EXPECT_FALSE(h.app.data.status.has_value());
  EXPECT_FALSE(h.app.data.status_loading);
  ASSERT_TRUE(h.app.data.config_draft.has_value()) << h.app.data.config_error.value_or("");
  EXPECT_EQ(h.rows()[9], "│" + pad("Daemon IPC unreachable.", 98) + "│");

  tasks.spawn_stop_daemon(h.app);
  pump_until([&] { return h.app.should_quit; });
  EXPECT_TRUE(h.app.should_quit);
  EXPECT_GE(daemon.requests(), 2);
}

}  // namespace
}  // namespace korvel::tui
