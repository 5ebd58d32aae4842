// One run from start to end, as scripts/demo walks it: device-flow sign-in, a
// work dir and a runner, the daemon on the direct service backend, a run the
// cloud assigns and the fake Codex completes (its commit pushed to the origin),
// status, the run's history, and removal. Then one fault on each side.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "cli/e2e_test_util.h"
#include "platform/daemon_process.h"
#include "testing/support/git_fixture.h"

namespace korvel::cli::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs a git command in `dir`; its output, or "" when it failed.
std::string git_out(const fs::path& dir, const std::string& args) {
  std::string cmd = "git -C '" + dir.string() + "' " + args + " 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<Json> json_lines(const fs::path& file) {
  std::vector<Json> out;
  std::istringstream in(korvel::testing::read_file(file));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

constexpr const char* kServe = "serve\n";
// The agent answers the turn's start and then dies.
constexpr const char* kCrash = R"(expect initialize {"result":{"userAgent":"fake"}}
expect initialized
expect thread/start {"result":{"thread":{"id":"th-1"}}}
expect turn/start {"result":{"turn":{"id":"t1"},"model":"gpt-x"}}
emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
exit 9
)";

class RoadE2E : public CloudE2E {
 protected:
  void SetUp() override {
    CloudE2E::SetUp();
    if (HasFatalFailure()) return;
    // The fake Codex answers as `codex` on the PATH the fixture gives korvel.
    fs::create_directories(dir / "bin");
    fs::create_symlink(FAKE_CODEX, dir / "bin" / "codex");
    agent_script(kServe);
    fs::create_directories(dir / "home");
    korvel::testing::write_file(dir / "home" / ".gitconfig",
                                "[user]\n\tname = Road Test\n\temail = road@korvel.invalid\n");
    // A repository with a bare origin holding the run's work branch.
    ASSERT_TRUE(korvel::testing::make_repo(project).ok());
    ASSERT_TRUE(korvel::testing::make_bare_origin(project, origin).ok());
    ASSERT_FALSE(git_out(project, "push -q origin main:refs/heads/korvel/road; echo ok").empty());
    cloud.control("POST", "/__fake/workspaces", {{"slug", "acme"}, {"name", "Acme"}});
    cloud.control("POST", "/__fake/projects",
                  {{"workspace", "acme"},
                   {"identifier", "ENG"},
                   {"name", "Engineering"},
                   {"is_default", true}});
    cloud.control("POST", "/__fake/device-login", {{"interval_secs", 1}});
  }

  void agent_script(const std::string& text) {
    korvel::testing::write_file(dir / "bin" / "script", text);
  }
  test_util::Captured run(std::vector<std::string> args) {
    // The home's .gitconfig is the user's global one (the tests' own global
    // file is named by GIT_CONFIG_GLOBAL, which git prefers to HOME's).
    return korvel(std::move(args), nullptr,
                  {"HOME=" + (dir / "home").string(),
                   "GIT_CONFIG_GLOBAL=" + (dir / "home" / ".gitconfig").string(),
                   "FAKE_CODEX_DIR=" + (dir / "bin").string()});
  }

  // Sign-in through the device flow, approved through the control API as the
  // user would in the browser; then the work dir, the runner and the daemon.
  void set_up_host() {
    auto login = std::async(std::launch::async, [this] {
      return run({"auth", "login", "--url", cloud.url(), "--no-browser"});
    });
    std::string code;
    for (int i = 0; i < 200 && code.empty(); ++i) {
      Json codes = cloud.control("GET", "/__fake/device-codes");
      if (codes.is_array() && !codes.empty()) code = codes[0].value("user_code", "");
      if (code.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(code.empty()) << "no device code was issued";
    cloud.control("POST", "/__fake/device-codes/" + code + "/approve",
                  {{"user_email", "dev@example.com"}});
    auto signed_in = login.get();
    ASSERT_EQ(signed_in.status, 0) << signed_in.err;
    EXPECT_TRUE(has(signed_in.out, "    " + code + "\n")) << signed_in.out;
    EXPECT_TRUE(has(signed_in.out, "✓ Logged in as dev@example.com.\n  Workspace: acme\n"))
        << signed_in.out;
    EXPECT_EQ(cloud.requests("device_start").size(), 1u);
    EXPECT_EQ(cloud.requests("machine_token_exchange").size(), 1u);

    auto workdir = run({"workdir", "add", "--name", "demo", "--path", project.string()});
    ASSERT_EQ(workdir.status, 0) << workdir.err;
    auto added = run({"runner", "add", "--project", "ENG", "--name", "road", "--workdir", "demo"});
    ASSERT_EQ(added.status, 0) << added.err;
    Json created = cloud.requests("runner_create");
    ASSERT_EQ(created.size(), 1u);
    runner_id = saved().runner.at(0).runner_id.to_string();
    EXPECT_TRUE(has(added.out, "Added runner road (" + runner_id + ") under project ENG.\n"))
        << added.out;

    auto install = run({"install", "--skip-linger"});
    ASSERT_EQ(install.status, 0) << install.err;
    auto start = run({"start"});
    ASSERT_EQ(start.status, 0) << start.err;
    fs::path pid_file = paths.runtime_dir / "daemon.pid";
    ASSERT_TRUE(fs::exists(pid_file));
    daemon = static_cast<pid_t>(std::stol(korvel::testing::read_file(pid_file)));
    ASSERT_TRUE(wait_until([&] { return connected(); }, 30s)) << daemon_log();
  }

  bool connected() {
    Json view = cloud.control("GET", "/__fake/runners/" + runner_id);
    return view.value("sessions_opened", 0) >= 1 && !view["last_heartbeat"].is_null();
  }

  // Waits for the run's last action (complete, fail or cancel).
  std::string outcome(const std::string& run_id) {
    std::string last;
    wait_until(
        [&] {
          for (const auto& a : posted_actions(run_id)) {
            if (a == "complete" || a == "fail" || a == "cancel") last = a;
          }
          return !last.empty();
        },
        60s);
    return last;
  }

  fs::path history_of(const std::string& run_id) {
    return config::runner_data_dir(paths, util::Uuid::parse(runner_id).value()) / "history" /
           "runs" / (run_id + ".jsonl");
  }

  std::string daemon_log() {
    std::error_code ec;
    fs::path log = paths.data_dir / "logs" / "daemon.log";
    return fs::exists(log, ec) ? korvel::testing::read_file(log) : "";
  }

  template <class F>
  static bool wait_until(F done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  // The desk the run leased is back in the pool.
  void expect_desks_free() {
    EXPECT_TRUE(wait_until(
        [&] { return has(run({"status"}).out, "workdir demo — 0/2 desks busy, 0 queued"); }, 10s))
        << run({"status"}).out;
  }

  void remove_all() {
    auto removed = run({"remove", "--all"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_TRUE(has(removed.out, "Cloud runners deleted and dev-machine token revoked.\n"))
        << removed.out;
    EXPECT_TRUE(wait_until([&] { return !platform::process_running(daemon); }, 15s))
        << "the daemon outlived korvel remove --all";
    EXPECT_FALSE(fs::exists(paths.runtime_dir / "daemon.pid"));
    EXPECT_FALSE(fs::exists(config::config_toml_path(paths)));
    Json deletes = cloud.requests("runner_delete");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0]["path"], "/api/v1/runners/" + runner_id + "/");
    EXPECT_EQ(cloud.requests("auth_revoke").size(), 1u);
    EXPECT_TRUE(cloud.control("GET", "/__fake/runners/" + runner_id).value("deleted", false));
  }

  fs::path project = dir / "project";
  fs::path origin = dir / "origin.git";
  std::string runner_id;
  pid_t daemon = -1;
};

TEST_F(RoadE2E, ARunFromSignInToRemoval) {
  ASSERT_NO_FATAL_FAILURE(set_up_host());
  const std::string base = git_out(origin, "rev-parse korvel/road");
  const std::string run_id = assign_run(runner_id, "Write DEMO.md, then commit and push the branch.");
  ASSERT_EQ(outcome(run_id), "complete") << daemon_log();
  std::vector<std::string> seen = posted_actions(run_id);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "accept");
  EXPECT_EQ(seen[1], "started");
  EXPECT_EQ(seen.back(), "complete");

  // The runner goes idle and its desk back to the pool just after the cloud has the result.
  test_util::Captured status;
  EXPECT_TRUE(wait_until(
      [&] {
        status = run({"status"});
        return has(status.out, "  road — Idle project=ENG\n");
      },
      10s))
      << status.out;
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(has(status.out, "daemon — connected " + cloud.url() + "\n")) << status.out;
  expect_desks_free();

  std::vector<Json> history;
  EXPECT_TRUE(wait_until(
      [&] {
        history = json_lines(history_of(run_id));
        return !history.empty() && history.back()["kind"] == "footer";
      },
      10s));
  ASSERT_GE(history.size(), 3u);
  EXPECT_EQ(history.front()["kind"], "header");
  EXPECT_EQ(history.front()["run_id"], run_id);
  EXPECT_EQ(history.front()["prompt_preview"], "Write DEMO.md, then commit and push the branch.");
  EXPECT_EQ(history[1]["kind"], "lifecycle");
  EXPECT_EQ(history[1]["state"], "started");
  EXPECT_EQ(history.back()["kind"], "footer");
  EXPECT_EQ(history.back()["final_status"], "completed");
  bool replied = false;
  for (const Json& line : history) replied |= line.dump().find("\"pushed\"") != std::string::npos;
  EXPECT_TRUE(replied) << "the agent's reply is not in the history";

  // The agent's commit reached the origin on the run's branch, on top of its base.
  EXPECT_EQ(git_out(origin, "log -1 --format=%s korvel/road"), "Add DEMO.md");
  EXPECT_EQ(git_out(origin, "rev-parse korvel/road~1"), base);
  // The work happened in a leased desk, not in the user's checkout.
  EXPECT_FALSE(fs::exists(project / "DEMO.md"));

  remove_all();
}

// `korvel status` names every configured runner with what it does or why it
// stopped: a chat turn with its session, a runner whose session the cloud
// ended for good with the reason (until it is removed), and the daemon
// connected while any runner is.
TEST_F(RoadE2E, TheStatusNamesEveryRunnerWithItsStateOrEndReason) {
  ASSERT_NO_FATAL_FAILURE(set_up_host());
  auto added = run({"runner", "add", "--project", "ENG", "--name", "side", "--workdir", "demo"});
  ASSERT_EQ(added.status, 0) << added.err;
  std::string side_id;
  for (const auto& r : saved().runner) {
    if (r.name == "side") side_id = r.runner_id.to_string();
  }
  ASSERT_FALSE(side_id.empty());
  ASSERT_TRUE(wait_until(
      [&] {
        return cloud.control("GET", "/__fake/runners/" + side_id).value("sessions_opened", 0) >= 1;
      },
      30s))
      << daemon_log();

  // A chat turn that runs until it is interrupted.
  const std::string chat = util::Uuid::new_v4().to_string();
  cloud.control("POST", "/__fake/runners/" + runner_id + "/messages",
                {{"body",
                  {{"type", "chat_user_message"},
                   {"chat_session_id", chat},
                   {"message_id", util::Uuid::new_v4().to_string()},
                   {"content", "slow"}}}});
  test_util::Captured status;
  EXPECT_TRUE(wait_until(
      [&] {
        status = run({"status"});
        return has(status.out, "  road — Busy project=ENG\n    chat turn running: " + chat + "\n");
      },
      30s))
      << status.out << daemon_log();

  // The cloud refuses the other runner from now on: its session ends for good.
  cloud.control("POST", "/__fake/runners/" + side_id + "/revoke");
  EXPECT_TRUE(wait_until(
      [&] {
        status = run({"status"});
        return has(status.out, "  side — ENDED project=ENG (auth: runner_revoked)\n");
      },
      30s))
      << status.out << daemon_log();
  EXPECT_TRUE(has(status.out, "daemon — connected " + cloud.url() + "\n")) << status.out;
  EXPECT_TRUE(has(status.out, "  road — Busy project=ENG\n")) << status.out;
  Json doc = Json::parse(run({"status", "--json"}).out, nullptr, false);
  ASSERT_TRUE(doc.is_object() && doc["daemon"].is_object()) << doc.dump();
  Json listed = Json::array();
  for (const Json& r : doc["daemon"]["runners"]) {
    listed.push_back({r["name"], r.value("end_reason", ""), r.value("chat_turns", Json::array())});
  }
  EXPECT_EQ(listed,
            Json::parse(R"([["road","",[")" + chat + R"("]],["side","auth: runner_revoked",[]]])"));

  // Removed, it is gone from the status; the other runner stays.
  auto removed = run({"runner", "remove", "side", "--local-only", "--yes"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(wait_until(
      [&] {
        status = run({"status"});
        return !has(status.out, "  side — ") && has(status.out, "  road — Busy project=ENG\n");
      },
      10s))
      << status.out;
}

TEST_F(RoadE2E, TheCloudAnswering503ForAWhileDelaysTheRunButLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(set_up_host());
  // The run's first posts and the next session polls meet a busy cloud.
  for (const char* endpoint : {"run_action", "runner_poll"}) {
    cloud.control(
        "POST", "/__fake/faults",
        {{"endpoint", endpoint}, {"fault", {{"status", 503}, {"body", "busy"}}}, {"times", 2}});
  }
  const std::string run_id = assign_run(runner_id, "Write DEMO.md, then commit and push the branch.");
  ASSERT_EQ(outcome(run_id), "complete") << daemon_log();
  std::vector<std::string> seen = posted_actions(run_id);
  // Each action arrived once, in order, despite the refusals.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "accept");
  EXPECT_EQ(seen[1], "started");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "complete"), 1);
  int refused = 0;
  for (const Json& r : cloud.requests("run_action")) refused += r.value("status", 0) == 503;
  EXPECT_EQ(refused, 2);
  EXPECT_TRUE(wait_until(
      [&] {
        return json_lines(history_of(run_id)).back().value("final_status", "") == "completed";
      },
      10s));
  EXPECT_EQ(git_out(origin, "log -1 --format=%s korvel/road"), "Add DEMO.md");
  expect_desks_free();
  remove_all();
}

TEST_F(RoadE2E, AnAgentThatCrashesFailsItsRunAndTheNextRunStillCompletes) {
  ASSERT_NO_FATAL_FAILURE(set_up_host());
  agent_script(kCrash);
  const std::string crashed = assign_run(runner_id, "Write DEMO.md, then commit and push the branch.");
  ASSERT_EQ(outcome(crashed), "fail") << daemon_log();
  // The footer is written just after the cloud hears of the failure.
  std::vector<Json> history;
  EXPECT_TRUE(wait_until(
      [&] {
        history = json_lines(history_of(crashed));
        return !history.empty() && history.back()["kind"] == "footer";
      },
      10s));
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back()["final_status"], "failed") << history.back().dump();
  // Nothing reached the origin, the desk is back and the daemon runs on.
  EXPECT_EQ(git_out(origin, "log -1 --format=%s korvel/road"), "initial commit");
  expect_desks_free();
  EXPECT_TRUE(platform::process_running(daemon));

  agent_script(kServe);
  const std::string next = assign_run(runner_id, "Write DEMO.md, then commit and push the branch.");
  ASSERT_EQ(outcome(next), "complete") << daemon_log();
  EXPECT_EQ(git_out(origin, "log -1 --format=%s korvel/road"), "Add DEMO.md");
  remove_all();
}

}  // namespace
}  // namespace korvel::cli::e2e
