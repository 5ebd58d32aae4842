#include "run/recovery.h"

#include <gtest/gtest.h>

#include "state/run_endings.h"
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/paths.h"
#include "run/history.h"
#include "run/runs_index.h"
#include "testing/support/temp_dir.h"
#ifdef _WIN32
#include "testing/support/child_process.h"
#include "testing/support/child_role.h"
#endif

namespace korvel::run {
namespace {

namespace fs = std::filesystem;

void write_history(const fs::path& runner_dir, const util::Uuid& run, const std::string& text) {
  fs::create_directories(config::runner_history_runs_dir(runner_dir));
  std::ofstream(run_history_path(runner_dir, run), std::ios::binary) << text;
}

std::string header_line(const util::Uuid& run) {
  auto h = history_header(run, "p", std::nullopt, util::system_clock().now());
  return serialize_history_entry(HistoryEntry(h)) + "\n";
}

TEST(LostRuns, OnlyRunsWithoutAnEndingAreClosedOnALineOfTheirOwn) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path();
  const auto cut = util::Uuid::new_v4();    // killed mid-line
  const auto open = util::Uuid::new_v4();   // killed between lines
  const auto ended = util::Uuid::new_v4();  // has its footer
  write_history(dir, cut, header_line(cut) + R"({"kind":"codex_event","ts":"2026-01-0)");
  write_history(dir, open, header_line(open));
  history::Footer done{util::system_clock().now(), "completed", nullptr, std::nullopt};
  write_history(dir, ended,
                header_line(ended) + serialize_history_entry(HistoryEntry(done)) + "\n");

  auto closed = close_lost_runs(dir);
  std::sort(closed.begin(), closed.end());
  std::vector<util::Uuid> expected{cut, open};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(closed, expected);
  for (const auto& run : expected) {
    auto entries = read_run_history_now(run_history_path(dir, run));
    ASSERT_TRUE(entries.ok());
    ASSERT_EQ(entries->size(), 2u);  // the cut line is skipped, the footer is whole
    const auto* footer = std::get_if<history::Footer>(&entries->back());
    ASSERT_NE(footer, nullptr);
    EXPECT_EQ(footer->final_status, "failed");
    EXPECT_EQ(footer->error.value_or(""), kLostRunDetail);
  }
  auto index = load_runs_index(dir);
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index->runs.count(cut), 1u);
  EXPECT_EQ(index->runs.count(open), 1u);
  EXPECT_EQ(index->runs.count(ended), 0u);  // not touched
  // A second start closes nothing again, and still has both to report.
  auto again = close_lost_runs(dir);
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, expected);
  for (const auto& run : expected) {
    EXPECT_EQ(read_run_history_now(run_history_path(dir, run))->size(), 2u);
  }
  // Once the cloud has them, nothing is left.
  LostRuns lost(dir, again);
  for (const auto& run : expected) lost.reported(run);
  EXPECT_TRUE(close_lost_runs(dir).empty());
}

// Every admitted run is closed by the next start unless its last attempt
// ended: whether it had a history yet, or an earlier attempt's ending sits in
// the index. One whose attempt ended without an ending record (the daemon
// died before it, or the disk refused it) gets its ending rebuilt from the
// footer, to wait for the cloud.
TEST(LostRuns, AnAdmittedRunIsLostUnlessItsLastAttemptEnded) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path();
  history::Footer failed{util::system_clock().now(), "failed", std::nullopt, "x"};
  const std::string footer = serialize_history_entry(HistoryEntry(failed)) + "\n";
  struct Case {
    const char* what;
    bool admitted;        // its record says admitted
    const char* history;  // "none", "ended", "rerun open", "closed before"
    bool lost;
  };
  const Case cases[] = {
      {"killed in the lease, the setup or the clone", true, "none", true},
      {"ended before the kill", true, "ended", false},
      {"a rerun killed again after its first attempt was closed", false, "rerun open", true},
      {"a rerun killed again, admitted", true, "rerun open", true},
      // Its first attempt's ending is the history's last line.
      {"a rerun killed again in its lease", true, "closed before", true},
  };
  std::vector<util::Uuid> ids;
  std::vector<util::Uuid> expected;
  for (const Case& c : cases) {
    const auto run = util::Uuid::new_v4();
    ids.push_back(run);
    if (c.lost) expected.push_back(run);
    const std::string h = c.history;
    if (h == "closed before") {
      write_history(dir, run, header_line(run) + footer);
      record_run_summary(dir, run, "failed");
    }
    if (c.admitted) {
      ASSERT_TRUE(record_admitted_run(dir, run).ok());
    }
    if (h == "ended") write_history(dir, run, header_line(run) + footer);
    if (h == "rerun open") {
      write_history(dir, run, header_line(run) + footer + header_line(run));
      record_run_summary(dir, run, "failed");
    }
  }
  auto lost = close_lost_runs(dir);
  std::sort(lost.begin(), lost.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lost, expected);
  auto index = load_runs_index(dir);
  ASSERT_TRUE(index.ok());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    auto record = pending_runs(dir).get(ids[i]);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->state, cases[i].lost ? kRunLost : state::kRunEnding);
    if (!cases[i].lost) {
      auto ending = state::load_run_ending(dir, ids[i]);
      ASSERT_TRUE(ending.has_value());
      const auto* f = ending->ending.message.get_if<cloud::ClientMsg::RunFailed>();
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->detail, std::optional<std::string>("x"));
      EXPECT_EQ(ending->ending.id, state::run_ending_key(ids[i]));
    }
    if (cases[i].lost) {
      EXPECT_EQ(index->runs.at(ids[i]).status, "failed");
    }
    const std::string h = cases[i].history;
    if (h == "rerun open" || h == "closed before") {
      auto entries = read_run_history_now(run_history_path(dir, ids[i]));
      ASSERT_TRUE(entries.ok());
      EXPECT_TRUE(std::holds_alternative<history::Footer>(entries->back()));
      // A footer is added to an open attempt only.
      EXPECT_EQ(entries->size(), h == "rerun open" ? 4u : 2u);
    }
  }
}

// The daemon stopped after the agent completed, during the run's end-of-run
// salvage (its push to a slow origin): the run is closed as completed with
// the agent's payload, and reported so; one stopped before the completion is
// failed as before.
TEST(LostRuns, ARunLostAfterItsAgentCompletedIsClosedAsCompleted) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path();
  const auto completed = util::Uuid::new_v4();
  const auto running = util::Uuid::new_v4();
  const util::Timestamp agent_end = util::system_clock().now();
  history::Lifecycle done{agent_end, std::string(kAgentCompletedState),
                          std::string(R"({"conclusion":"success"})")};
  history::Lifecycle started{agent_end, "started", std::string("th-1")};
  write_history(dir, completed,
                header_line(completed) + serialize_history_entry(HistoryEntry(started)) + "\n" +
                    serialize_history_entry(HistoryEntry(done)) + "\n");
  // A rerun whose earlier attempt completed: only the last attempt counts.
  write_history(dir, running,
                header_line(running) + serialize_history_entry(HistoryEntry(done)) + "\n" +
                    serialize_history_entry(HistoryEntry(history::Footer{
                        agent_end, "completed", nlohmann::json::object(), std::nullopt})) +
                    "\n" + header_line(running));

  auto closed = close_lost_runs(dir);
  std::sort(closed.begin(), closed.end());
  std::vector<util::Uuid> expected{completed, running};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(closed, expected);

  auto entries = read_run_history_now(run_history_path(dir, completed));
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 5u);
  const auto* note = std::get_if<history::Lifecycle>(&(*entries)[3]);
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->state, "salvage_interrupted");
  const auto* footer = std::get_if<history::Footer>(&entries->back());
  ASSERT_NE(footer, nullptr);
  EXPECT_EQ(footer->final_status, "completed");
  EXPECT_EQ(footer->done_payload, nlohmann::json({{"conclusion", "success"}}));
  auto index = load_runs_index(dir);
  ASSERT_TRUE(index.ok());
  ASSERT_EQ(index->runs.count(completed), 1u);
  EXPECT_EQ(index->runs.at(completed).status, "completed");
  EXPECT_EQ(index->runs.at(running).status, "failed");
  auto report = lost_run_completion(dir, completed);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->done_payload, nlohmann::json({{"conclusion", "success"}}));
  EXPECT_EQ(report->ended_at, agent_end);
  EXPECT_FALSE(lost_run_completion(dir, running).has_value());
  // Closed once: a second start still has both to report, and writes nothing.
  auto again = close_lost_runs(dir);
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, expected);
  EXPECT_EQ(read_run_history_now(run_history_path(dir, completed))->size(), 5u);
  LostRuns lost(dir, again);
  for (const auto& run : expected) lost.reported(run);
  EXPECT_TRUE(close_lost_runs(dir).empty());
}

TEST(LostRuns, ARedeliveredRunIsNotReportedAndItsNewRecordIsKept) {
  testing::TempDir tmp;
  const auto a = util::Uuid::new_v4(), b = util::Uuid::new_v4();
  LostRuns lost(tmp.path(), {a, b});
  lost.claim(a);
  EXPECT_EQ(lost.take_all(), std::vector<util::Uuid>{b});
  EXPECT_TRUE(lost.empty());
  lost.put_back(b);
  EXPECT_FALSE(lost.empty());
  // The run handed out again was admitted anew: a late report keeps it.
  ASSERT_TRUE(record_admitted_run(tmp.path(), a).ok());
  lost.reported(a);
  EXPECT_TRUE(pending_runs(tmp.path()).get(a).has_value());
  EXPECT_TRUE(lost.start_reporting());
  EXPECT_FALSE(lost.start_reporting());
  lost.stop_reporting();
  EXPECT_TRUE(lost.start_reporting());
}

#ifdef _WIN32
// An agent as Windows knows it: a process of its own (the test binary in a
// role that only waits), known by its id and creation time.
const bool kSleeperRole =
    testing::register_child_role("recovery-sleeper", [](const std::vector<std::string>&) -> int {
      ::Sleep(INFINITE);
      return 0;
    });

struct GroupLeader {
  GroupLeader()
      : child(testing::Child::start(
            {testing::own_executable(), testing::child_role_args("recovery-sleeper", {})})) {}
  pid_t pid() const { return static_cast<pid_t>(child.pid()); }
  bool ended_within(std::chrono::seconds bound) const {
    return child.ended(static_cast<unsigned long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(bound).count()));
  }
  bool ready() const { return true; }
  testing::Child child;
};

pid_t own_pid() { return static_cast<pid_t>(::GetCurrentProcessId()); }
#else
// A leader of its own group, as the agents are spawned; ends by a signal only.
struct GroupLeader {
  GroupLeader() : leader(::fork()) {
    if (leader == 0) {
      ::setpgid(0, 0);
      for (;;) ::pause();
    }
    ::setpgid(leader, leader);
  }
  ~GroupLeader() {
    if (::waitpid(leader, nullptr, WNOHANG) == 0) {
      ::kill(leader, SIGKILL);
      ::waitpid(leader, nullptr, 0);
    }
  }
  pid_t pid() const { return leader; }
  // Reaped: the group was stopped.
  bool ended_within(std::chrono::seconds bound) const {
    for (auto until = std::chrono::steady_clock::now() + bound;
         std::chrono::steady_clock::now() < until;) {
      if (::waitpid(leader, nullptr, WNOHANG) == leader) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool ready() const { return ::getpgid(leader) == leader; }
  pid_t leader;
};

pid_t own_pid() { return ::getpid(); }
#endif

// A run in the runner's own folder has no desk lock: its record in the
// runner folder is what the next start stops the agent's group by, and only a
// run's own ending forgets it.
TEST(LostRuns, TheAgentGroupARunInTheRunnersFolderRecordedIsStoppedAtTheNextStart) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path();
  const auto run = util::Uuid::new_v4();
  GroupLeader leader;
  Status recorded;
  for (int i = 0; i < 500; ++i) {
    if (leader.ready() && (recorded = record_run_agent(dir, run, leader.pid())).ok()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(recorded.ok()) << recorded.error().full();
  forget_run_agent(dir, util::Uuid::new_v4());  // another run's ending keeps it
  ASSERT_TRUE(fs::exists(run_agent_record_path(dir)));

  write_history(dir, run, header_line(run));
  auto closed = close_lost_runs(dir);
  EXPECT_EQ(closed, std::vector<util::Uuid>{run});
  EXPECT_TRUE(leader.ended_within(std::chrono::seconds(30))) << "the lost run's agent still runs";
  EXPECT_FALSE(fs::exists(run_agent_record_path(dir)));

  // A run that ended stopped its agent itself and left no record.
  ASSERT_TRUE(record_run_agent(dir, run, own_pid()).ok());
  forget_run_agent(dir, run);
  EXPECT_FALSE(fs::exists(run_agent_record_path(dir)));
}

}  // namespace
}  // namespace korvel::run
