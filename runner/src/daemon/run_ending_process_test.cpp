// `korvel __run` as a real process against the fake cloud, where what is
// tested is a run whose ending does not reach the cloud at once: the cloud
// hands the run out again (after a disconnect, during a reconnect, after a
// restart with the ending unsent), or it is away (503s, dropped connections)
// while the run ends, with or without a restart in between. The agent must
// start once, and the cloud must see one ending, with the run's events
// before it.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string>

#include "config/paths.h"
#include "daemon/daemon_process_test_util.h"
#include "daemon/daemon_test_support.h"
#include "daemon/runner_removal.h"
#include "run/history.h"
#include "run/runs_index.h"
#include "state/run_endings.h"
#include "testing/fake_agents/fake_install.h"
#include "testing/support/git_fixture.h"
#include "testing/support/windows_skip.h"
#include "util/path_text.h"

namespace korvel::daemon {
namespace {

using namespace std::chrono_literals;
using test::DaemonDirs;

// A Codex stand-in that starts its turn, says one thing, waits for the
// test's go-ahead, says `messages` more and completes.
std::string gated_script(const std::filesystem::path& go, int messages) {
  std::string s = R"(expect initialize {"result":{"userAgent":"fake"}}
expect initialized
expect thread/start {"result":{"thread":{"id":"th-1"}}}
expect turn/start {"result":{"turn":{"id":"t1"},"model":"gpt-x"}}
emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
emit {"jsonrpc":"2.0","method":"item/completed","params":{"item":{"type":"agentMessage","id":"m0","text":"started"}}}
)";
  s += "wait_file " + go.string() + "\n";
  for (int i = 1; i <= messages; ++i) {
    s += fmt::format(
        R"(emit {{"jsonrpc":"2.0","method":"item/completed","params":{{"item":{{"type":"agentMessage","id":"m{0}","text":"step {0}"}}}}}})",
        i);
    s += "\n";
  }
  s += R"(emit {"jsonrpc":"2.0","method":"turn/completed","params":{"conclusion":"success"}})";
  s += "\n";
  return s;
}

class RunEndingProcessTest : public DaemonProcessTest {
 protected:
  // One runner in its own folder whose agent runs `script`.
  void configure(const std::string& script) {
    agent_dir_ = dirs().tmp / "agent";
    std::filesystem::create_directories(agent_dir_);
    const std::filesystem::path codex = testing::install_fake(FAKE_CODEX, agent_dir_, "codex");
    testing::write_file(agent_dir_ / "script", script);
    auto a = test::enrolled_runner(*cloud_, dirs().paths, "alpha");
    const auto repo = testing::make_repo(a.workspace.working_dir);
    ASSERT_TRUE(repo.ok()) << repo.error().full();
    a.codex.binary = util::path_to_utf8(codex);
    test::save(dirs().paths, test::config_for(cloud_->base_url(), {a}));
    id_ = a.runner_id.to_string();
    runner_dir_ = config::runner_data_dir(dirs().paths, a.runner_id);
  }

  nlohmann::json assign() const {
    return {{"type", "assign"}, {"run_id", run_.to_string()}, {"prompt", "work on it"}};
  }

  // The cloud's posts of the run with this action word, replays of an
  // earlier post's key left out.
  std::size_t posts(const std::string& action) const {
    std::size_t n = 0;
    for (const auto& p : cloud_->runner_posts()) {
      n += p.action == action && p.run_id == run_.to_string() && !p.replay;
    }
    return n;
  }
  // The texts of the agent messages the cloud holds for the run, in order.
  std::vector<std::string> mirrored_messages() const {
    std::vector<std::string> out;
    for (const auto& p : cloud_->runner_posts()) {
      if (p.action != "events" || p.run_id != run_.to_string() || p.replay) continue;
      for (const auto& e : p.body.value("events", nlohmann::json::array())) {
        if (e.value("kind", "") == "agent/message") {
          out.push_back(e["payload"].value("text", ""));
        }
      }
    }
    return out;
  }
  // The numbers of the run's events the cloud took, in the order it took
  // them, replays of an earlier post's key left out.
  std::vector<std::uint64_t> event_seqs() const {
    std::vector<std::uint64_t> out;
    for (const auto& p : cloud_->runner_posts()) {
      if (p.action != "events" || p.run_id != run_.to_string() || p.replay) continue;
      for (const auto& e : p.body.value("events", nlohmann::json::array())) {
        out.push_back(e.value("seq", std::uint64_t{0}));
      }
    }
    return out;
  }
  // How many agents were started for runs (the version probe left out).
  std::size_t agent_starts() const {
    std::ifstream in(agent_dir_ / "record");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("argv") &&
          j["argv"] != nlohmann::json::array({"--version"})) {
        ++n;
      }
    }
    return n;
  }
  bool ended_locally() const {
    auto lines = run::read_run_history_now(run::run_history_path(runner_dir_, run_));
    return lines.ok() && !lines->empty() &&
           std::holds_alternative<run::history::Footer>(lines->back());
  }
  bool session_open(std::size_t opened) const {
    const auto v = cloud_->runner(id_);
    return v && v->sessions_opened == opened && v->session_id.has_value();
  }
  bool acked(const std::string& stream) const {
    const auto v = cloud_->runner(id_);
    return v && std::find(v->acked.begin(), v->acked.end(), stream) != v->acked.end();
  }
  bool link(bool connected) const {
    auto reply = connected ? call_over_ipc(dirs().paths, ipc::request::RunnerReconnect{})
                           : call_over_ipc(dirs().paths, ipc::request::RunnerDisconnect{});
    return reply && ipc::result_name(*reply) == "ack";
  }
  // The first request of `endpoint` for which `is` holds, as its place in
  // the cloud's request log; the log's size when there is none.
  std::size_t first_request(testing::Endpoint endpoint,
                            const std::function<bool(const testing::RecordedRequest&)>& is) const {
    const auto all = cloud_->requests();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].endpoint == endpoint && is(all[i])) return i;
    }
    return all.size();
  }
  std::size_t ending_place() const {
    return first_request(testing::Endpoint::RunAction, [&](const testing::RecordedRequest& r) {
      return r.status / 100 == 2 &&
             r.path.find(run_.to_string() + "/complete/") != std::string::npos;
    });
  }
  std::size_t ack_place(const std::string& stream) const {
    return first_request(testing::Endpoint::RunnerPoll, [&](const testing::RecordedRequest& r) {
      if (r.path.find(id_) == std::string::npos) return false;  // stream ids are per runner
      auto ack = r.json_body().value("ack", nlohmann::json::array());
      return std::find(ack.begin(), ack.end(), stream) != ack.end();
    });
  }

  // The footers of the run's history.
  std::size_t footers() const {
    auto lines = run::read_run_history_now(run::run_history_path(runner_dir_, run_));
    std::size_t n = 0;
    if (!lines.ok()) return n;
    for (const auto& l : *lines) n += std::holds_alternative<run::history::Footer>(l);
    return n;
  }
  // The end of a daemon's log, for a failing check.
  static std::string tail(const std::string& log) {
    constexpr std::size_t kShown = 6000;
    return log.size() <= kShown ? log : "..." + log.substr(log.size() - kShown);
  }
  // How often the log says `what`.
  static std::size_t said(const std::string& log, const std::string& what) {
    std::size_t n = 0;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }
  // The place of the cloud's first successful post of the run with this action.
  std::size_t post_place(const std::string& action) const {
    return first_request(testing::Endpoint::RunAction, [&](const testing::RecordedRequest& r) {
      return r.status / 100 == 2 &&
             r.path.find(run_.to_string() + "/" + action + "/") != std::string::npos;
    });
  }

  // A fresh daemon's folders and run id for each case.
  void fresh_case() {
    folders_.emplace();
    run_ = util::Uuid::new_v4();
  }
  const DaemonDirs& dirs() const { return *folders_; }

  std::optional<DaemonDirs> folders_;
  std::filesystem::path agent_dir_;
  std::filesystem::path runner_dir_;
  std::string id_;
  util::Uuid run_;
};

// The cloud hands a run out again while this runner has it: after a
// disconnect during which the run ended (also while the cloud refuses the
// ending, and with the daemon stopped then), during a reconnect while it
// still runs, and after a restart that found its ending unsent. Each time the
// redelivery (on the new session's open and as a poll frame) is acknowledged,
// the agent is not started again, nothing says the runner is busy, and the
// cloud sees one ending, which comes before the redelivered frame is acted on.
TEST_F(RunEndingProcessTest, ARunHandedOutAgainStartsItsAgentOnceAndEndsOnce) {
  enum class When {
    AfterADisconnect,
    WhileTheEndingIsRefused,
    StoppedWhileTheEndingIsRefused,
    WhileItSendsItsEnding,
    DuringAReconnect,
    AfterARestart
  };
  for (When when :
       {When::AfterADisconnect, When::WhileTheEndingIsRefused, When::StoppedWhileTheEndingIsRefused,
        When::WhileItSendsItsEnding, When::DuringAReconnect, When::AfterARestart}) {
    SCOPED_TRACE(static_cast<int>(when));
    cloud_->clear_faults();
    fresh_case();
    const std::filesystem::path go = dirs().tmp / "go";
    configure(gated_script(go, 2));

    auto first = std::make_unique<DaemonProcess>(dirs(), std::vector<std::string>{"__run"},
                                                 std::vector<std::string>{}, "first");
    ASSERT_TRUE(cloud_->wait_until([&] { return session_open(1); }, 30s)) << first->log();
    const std::string assigned = cloud_->push_server_message(id_, assign());
    ASSERT_TRUE(cloud_->wait_until([&] { return posts("started") == 1; }, 60s)) << first->log();
    ASSERT_TRUE(cloud_->wait_until([&] { return acked(assigned); }, 30s)) << first->log();

    std::size_t opens = 1;
    std::unique_ptr<DaemonProcess> second;
    DaemonProcess* daemon = first.get();
    // What the cloud does on the session that follows: hand the run out on
    // its open and again in a frame of its own.
    auto hand_out_again = [&] {
      cloud_->set_next_open_extras(id_, {std::nullopt, assign(), nullptr});
    };
    // The link is cut, the run ends meanwhile, and the cloud hands it out
    // again on the next session, which opens.
    std::string again;
    auto end_and_hand_out_again = [&] {
      ASSERT_TRUE(link(false)) << first->log();
      ASSERT_TRUE(cloud_->wait_until([&] { return !cloud_->runner(id_)->session_id; }, 30s));
      testing::write_file(go, "");
      ASSERT_TRUE(eventually_within([&] { return ended_locally(); }, 60s)) << first->log();
      if (when != When::AfterADisconnect) {
        cloud_->set_fault(testing::Endpoint::RunAction,
                          testing::Fault::server_error(503).for_action("complete"));
      }
      hand_out_again();
      again = cloud_->push_server_message(id_, assign());
      ASSERT_TRUE(link(true)) << first->log();
    };
    switch (when) {
      case When::AfterADisconnect:
        end_and_hand_out_again();
        if (HasFatalFailure()) return;
        break;
      case When::WhileTheEndingIsRefused: {
        end_and_hand_out_again();
        if (HasFatalFailure()) return;
        ++opens;
        ASSERT_TRUE(cloud_->wait_until([&] { return session_open(opens); }, 30s))
            << tail(first->log());
        // Both offers (the open's and the frame) answered, or one acknowledged.
        const char* left = "left for the cloud to offer again";
        ASSERT_TRUE(
            eventually_within([&] { return acked(again) || said(first->log(), left) >= 2; }, 120s))
            << tail(first->log());
        EXPECT_FALSE(acked(again))
            << "the redelivered frame was acknowledged while the cloud refused the run's ending";
        EXPECT_EQ(posts("complete"), 0u);
        cloud_->clear_faults();
        // The next session offers the frame again.
        ASSERT_TRUE(link(false)) << tail(first->log());
        ASSERT_TRUE(cloud_->wait_until([&] { return !cloud_->runner(id_)->session_id; }, 30s));
        ASSERT_TRUE(link(true)) << tail(first->log());
        break;
      }
      case When::StoppedWhileTheEndingIsRefused: {
        end_and_hand_out_again();
        if (HasFatalFailure()) return;
        ++opens;
        ASSERT_TRUE(cloud_->wait_until([&] { return session_open(opens); }, 30s))
            << tail(first->log());
        // The daemon stops while a redelivery waits for the cloud to take the
        // ending (its tries of the refused post last seconds).
        const char* sent_again = "its ending is sent again, the run is not";
        ASSERT_TRUE(eventually_within(
            [&] { return acked(again) || said(first->log(), sent_again) >= 1; }, 60s))
            << tail(first->log());
        first->stop();
        ASSERT_EQ(first->wait(kStopWait), std::optional<int>(0)) << tail(first->log());
        EXPECT_EQ(said(first->log(), "a message still being handled at the stop"), 0u)
            << "the stop waited for a redelivery that waits for the cloud\n"
            << tail(first->log());
        EXPECT_FALSE(acked(again))
            << "the redelivered frame was acknowledged while the cloud refused the run's ending";
        EXPECT_EQ(posts("complete"), 0u);
        cloud_->clear_faults();
        // The next daemon is offered the frame again.
        second = std::make_unique<DaemonProcess>(dirs(), std::vector<std::string>{"__run"},
                                                 std::vector<std::string>{}, "second");
        daemon = second.get();
        break;
      }
      case When::WhileItSendsItsEnding:
        // The run has ended here and its task is still sending the ending (its
        // events first, which the cloud is slow to take) when the cloud hands
        // it out again, on the same session.
        cloud_->set_fault(testing::Endpoint::RunEvents, testing::Fault::delay_by(3000ms));
        testing::write_file(go, "");
        ASSERT_TRUE(eventually_within([&] { return ended_locally(); }, 60s)) << tail(first->log());
        again = cloud_->push_server_message(id_, assign());
        --opens;  // no session opens
        break;
      case When::DuringAReconnect:
        ASSERT_TRUE(link(false)) << first->log();
        ASSERT_TRUE(cloud_->wait_until([&] { return !cloud_->runner(id_)->session_id; }, 30s));
        hand_out_again();
        again = cloud_->push_server_message(id_, assign());
        ASSERT_TRUE(link(true)) << first->log();
        ASSERT_TRUE(cloud_->wait_until([&] { return acked(again); }, 30s)) << first->log();
        testing::write_file(go, "");
        break;
      case When::AfterARestart:
        // The cloud refuses the ending while the run ends, then the daemon stops.
        cloud_->set_fault(testing::Endpoint::RunAction,
                          testing::Fault::server_error(503).for_action("complete"));
        testing::write_file(go, "");
        ASSERT_TRUE(eventually_within(
            [&] {
              // The run's own try of its ending has given out.
              return state::load_run_ending(runner_dir_, run_).has_value() && ended_locally() &&
                     first->log().find("the cloud has not taken a run's ending") !=
                         std::string::npos;
            },
            60s))
            << first->log();
        first->stop();
        ASSERT_EQ(first->wait(kStopWait), std::optional<int>(0)) << first->log();
        cloud_->clear_faults();
        hand_out_again();
        again = cloud_->push_server_message(id_, assign());
        second = std::make_unique<DaemonProcess>(dirs(), std::vector<std::string>{"__run"},
                                                 std::vector<std::string>{}, "second");
        daemon = second.get();
        break;
    }
    ++opens;
    ASSERT_TRUE(cloud_->wait_until([&] { return session_open(opens); }, 30s)) << daemon->log();
    ASSERT_TRUE(cloud_->wait_until([&] { return posts("complete") == 1 && acked(again); }, 60s))
        << first->log() << (second ? second->log() : std::string());
    EXPECT_EQ(agent_starts(), 1u) << daemon->log();
    EXPECT_EQ(posts("fail"), 0u) << daemon->log();
    if (when != When::DuringAReconnect) {
      EXPECT_LT(ending_place(), ack_place(again))
          << "the redelivered frame was acted on before the cloud had the run's ending";
    }
    // Nothing of the run waits any more.
    EXPECT_TRUE(eventually_within(
        [&] { return !state::load_run_ending(runner_dir_, run_).has_value(); }, 30s))
        << daemon->log();
    EXPECT_EQ(daemon->log().find("assign_rejected_busy"), std::string::npos) << daemon->log();

    daemon->stop();
    ASSERT_EQ(daemon->wait(kStopWait), std::optional<int>(0)) << daemon->log();
    EXPECT_EQ(posts("complete"), 1u);
    // Every post of the ending again was the one the cloud took: a key the
    // cloud knows with another body is refused.
    const std::size_t reused = first_request(testing::Endpoint::RunAction, [&](const auto& r) {
      return r.status == 422 && r.path.find(run_.to_string()) != std::string::npos;
    });
    EXPECT_EQ(reused, cloud_->requests().size())
        << "a post of the run was refused: "
        << cloud_->requests()[std::min(reused, cloud_->requests().size() - 1)].path;
  }
}

// The cloud refuses every request (503, or connections dropped) while a run
// ends, for longer than the run's own tries of its ending and its events;
// the daemon may be restarted meanwhile. Once the cloud is back it has the
// run's completion and every event of the run, the events first, once each.
TEST_F(RunEndingProcessTest, ARunThatEndsWhileTheCloudIsAwayReachesItWhenItIsBack) {
  struct Case {
    const char* what;
    testing::Fault fault;
    bool restart;
  };
  const Case cases[] = {
      {"503 on everything", testing::Fault::server_error(503), false},
      {"dropped connections, restarted meanwhile", testing::Fault::drop(), true},
  };
  const testing::Endpoint everything[] = {
      testing::Endpoint::RunnerSessionOpen,  testing::Endpoint::RunnerPoll,
      testing::Endpoint::RunnerSessionClose, testing::Endpoint::RunnerRefresh,
      testing::Endpoint::RunAction,          testing::Endpoint::RunEvents,
      testing::Endpoint::RunQueued};
  constexpr int kMessages = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cloud_->clear_faults();
    fresh_case();
    const std::filesystem::path go = dirs().tmp / "go";
    configure(gated_script(go, kMessages));

    auto daemon = std::make_unique<DaemonProcess>(dirs(), std::vector<std::string>{"__run"},
                                                  std::vector<std::string>{}, "first");
    ASSERT_TRUE(cloud_->wait_until([&] { return session_open(1); }, 30s)) << daemon->log();
    cloud_->push_server_message(id_, assign());
    ASSERT_TRUE(cloud_->wait_until([&] { return mirrored_messages().size() == 1; }, 60s))
        << daemon->log();

    for (testing::Endpoint e : everything) cloud_->set_fault(e, c.fault);
    testing::write_file(go, "");
    // The run ends here and its own tries of the cloud give out: the ending
    // waits in the runner's folder.
    ASSERT_TRUE(eventually_within(
        [&] {
          auto ending = state::load_run_ending(runner_dir_, run_);
          return ending && !ending->events.empty() && ended_locally() &&
                 daemon->log().find("the cloud has not taken a run's ending") != std::string::npos;
        },
        90s))
        << daemon->log();
    if (c.restart) {
      daemon->stop();
      ASSERT_EQ(daemon->wait(kStopWait), std::optional<int>(0)) << daemon->log();
      daemon = std::make_unique<DaemonProcess>(dirs(), std::vector<std::string>{"__run"},
                                               std::vector<std::string>{}, "second");
      // The new daemon tries the cloud (a refresh, then the open), which
      // still refuses.
      auto tries = [&] {
        return cloud_->request_count(testing::Endpoint::RunnerRefresh) +
               cloud_->request_count(testing::Endpoint::RunnerSessionOpen);
      };
      const std::size_t before = tries();
      ASSERT_TRUE(cloud_->wait_until([&] { return tries() > before; }, 30s)) << daemon->log();
    }
    EXPECT_EQ(posts("complete"), 0u);
    cloud_->clear_faults();

    std::vector<std::string> expected{"started"};
    for (int i = 1; i <= kMessages; ++i) expected.push_back(fmt::format("step {}", i));
    ASSERT_TRUE(cloud_->wait_until(
        [&] { return posts("complete") == 1 && mirrored_messages() == expected; }, 60s))
        << daemon->log();
    std::size_t last_events = 0;
    const auto all = cloud_->requests();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].endpoint == testing::Endpoint::RunEvents && all[i].status / 100 == 2) {
        last_events = i;
      }
    }
    EXPECT_LT(last_events, ending_place()) << "the ending went out before the run's events";
    EXPECT_TRUE(eventually_within(
        [&] { return !state::load_run_ending(runner_dir_, run_).has_value(); }, 30s))
        << daemon->log();
    EXPECT_EQ(agent_starts(), 1u);

    daemon->stop();
    ASSERT_EQ(daemon->wait(kStopWait), std::optional<int>(0)) << daemon->log();
    EXPECT_EQ(posts("complete"), 1u);
    EXPECT_EQ(posts("fail"), 0u);
  }
}

// The runner's history folder is a disk that fills up during the run: the
// history is cut short with one warning that names its file, and the cloud
// still hears how the run ended.
TEST_F(RunEndingProcessTest, AHistoryCutShortByAFullDiskIsSaidOnceAndTheEndingStillGoesOut) {
#ifdef _WIN32
  KORVEL_SKIP_ON_WINDOWS(testing::windows_gap::kMounts);
#else
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
  fresh_case();
  const std::filesystem::path go = dirs().tmp / "go";
  std::string script = gated_script(go, 0);
  // The agent talks until the history's disk is full, then completes.
  const std::string flood = "flood_messages 3000\n";
  script.insert(script.find("emit {\"jsonrpc\":\"2.0\",\"method\":\"turn/completed\""), flood);
  configure(script);
  const std::filesystem::path history_dir = runner_dir_ / "history";
  std::filesystem::create_directories(history_dir);
  if (::mount("tmpfs", history_dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
    if (errno == EPERM) GTEST_SKIP() << "this host refuses mounts";
    FAIL() << std::strerror(errno);
  }
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{history_dir};
  std::filesystem::create_directories(history_dir / "runs");

  DaemonProcess daemon(dirs(), {"__run"});
  ASSERT_TRUE(cloud_->wait_until([&] { return session_open(1); }, 30s)) << daemon.log();
  cloud_->push_server_message(id_, assign());
  ASSERT_TRUE(cloud_->wait_until([&] { return posts("started") == 1; }, 60s)) << daemon.log();
  testing::write_file(go, "");
  ASSERT_TRUE(cloud_->wait_until([&] { return posts("complete") == 1; }, 90s)) << daemon.log();
  const std::string history = run::run_history_path(runner_dir_, run_).string();
  const std::string log = daemon.log();
  std::size_t said = 0;
  for (std::size_t at = log.find("could not write a run's history"); at != std::string::npos;
       at = log.find("could not write a run's history", at + 1)) {
    ++said;
    EXPECT_NE(log.find(history, at), std::string::npos) << log.substr(at, 400);
  }
  EXPECT_EQ(said, 1u) << log;
  daemon.stop();
  ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << daemon.log();
#endif
}

#ifndef _WIN32
// A small file system mounted over a folder for the length of a test.
struct SmallDisk {
  std::filesystem::path at;
  bool mounted = false;
  std::string why;  // when not mounted
  explicit SmallDisk(std::filesystem::path where) : at(std::move(where)) {
    std::filesystem::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0) {
      mounted = true;
    } else {
      why = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
  bool read_only(bool on) const {
    const unsigned long flags = MS_REMOUNT | (on ? MS_RDONLY : 0);
    return ::mount(nullptr, at.c_str(), nullptr, flags, "size=64k,mode=0700") == 0;
  }
  // Writes a file until the disk is full.
  void fill() const {
    const std::string filler = (at / "filler").string();
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  void empty() const {
    std::error_code ec;
    std::filesystem::remove(at / "filler", ec);
  }
};
#endif

// The runner's pending folder is full, or read-only, while the cloud refuses
// the run's ending: the ending stays in memory (said once, naming its file)
// and reaches the cloud within a minute of both coming back; across a
// restart too, where the run's history rebuilds it (the next start's
// recovery, or the cloud handing the run out again).
TEST_F(RunEndingProcessTest, AnEndingThePendingFolderRefusesStillReachesTheCloud) {
#ifdef _WIN32
  KORVEL_SKIP_ON_WINDOWS(testing::windows_gap::kMounts);
#else
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
  struct Case {
    const char* what;
    bool read_only;
    bool restart;
    bool hand_out_again;
  };
  const Case cases[] = {
      {"full", false, false, false},
      {"read-only, restarted", true, true, false},
      {"full, restarted, handed out again", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cloud_->clear_faults();
    fresh_case();
    const std::filesystem::path go = dirs().tmp / "go";
    configure(gated_script(go, 2));
    SmallDisk disk(runner_dir_ / "pending" / "runs");
    if (!disk.mounted) GTEST_SKIP() << "this host refuses mounts: " << disk.why;

    auto daemon = std::make_unique<DaemonProcess>(dirs(), std::vector<std::string>{"__run"},
                                                  std::vector<std::string>{}, "first");
    ASSERT_TRUE(cloud_->wait_until([&] { return session_open(1); }, 30s)) << daemon->log();
    cloud_->push_server_message(id_, assign());
    ASSERT_TRUE(cloud_->wait_until([&] { return posts("started") == 1; }, 60s)) << daemon->log();
    cloud_->set_fault(testing::Endpoint::RunAction,
                      testing::Fault::server_error(503).for_action("complete"));
    if (c.read_only) {
      ASSERT_TRUE(disk.read_only(true)) << std::strerror(errno);
    } else {
      disk.fill();
    }
    testing::write_file(go, "");
    ASSERT_TRUE(eventually_within(
        [&] {
          return ended_locally() &&
                 daemon->log().find("the cloud has not taken a run's ending") != std::string::npos;
        },
        60s))
        << daemon->log();
    const std::string record = state::run_pending_records(runner_dir_).file_of(run_).string();
    const std::string log = daemon->log();
    EXPECT_EQ(said(log, "could not write a run's ending record"), 1u) << log;
    const std::size_t warned = log.find("could not write a run's ending record");
    if (warned != std::string::npos) {
      EXPECT_NE(log.substr(warned, 600).find(record), std::string::npos) << log.substr(warned, 600);
    }
    if (c.restart) {
      daemon->stop();
      ASSERT_EQ(daemon->wait(kStopWait), std::optional<int>(0)) << daemon->log();
      EXPECT_EQ(posts("fail"), 0u) << daemon->log();
    }
    if (c.read_only) {
      ASSERT_TRUE(disk.read_only(false)) << std::strerror(errno);
    } else {
      disk.empty();
    }
    cloud_->clear_faults();
    if (c.restart) {
      if (c.hand_out_again) cloud_->set_next_open_extras(id_, {std::nullopt, assign(), nullptr});
      daemon = std::make_unique<DaemonProcess>(dirs(), std::vector<std::string>{"__run"},
                                               std::vector<std::string>{}, "second");
    }
    ASSERT_TRUE(cloud_->wait_until([&] { return posts("complete") == 1; }, 60s)) << daemon->log();
    EXPECT_EQ(agent_starts(), 1u);
    EXPECT_EQ(footers(), 1u);
    daemon->stop();
    ASSERT_EQ(daemon->wait(kStopWait), std::optional<int>(0)) << daemon->log();
    EXPECT_EQ(posts("complete"), 1u);
    EXPECT_EQ(posts("fail"), 0u);
  }
#endif
}

// The cloud refuses the run's run_started (for longer than its own tries) when
// the agent completes, and the daemon is stopped (SIGTERM) or killed (SIGKILL)
// before the cloud has anything: the ending was recorded the moment the agent
// was done, with the run_started before it, so the next daemon posts both, in
// that order, and never run_failed; the history has one footer.
TEST_F(RunEndingProcessTest, ARunStoppedBeforeTheCloudHasItsStartStillStartsAndCompletes) {
#ifdef _WIN32
  KORVEL_SKIP_ON_WINDOWS(testing::windows_gap::kPosixShell);
#else
  for (const int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    cloud_->clear_faults();
    fresh_case();
    const std::filesystem::path go = dirs().tmp / "go";
    configure(gated_script(go, 1));
    cloud_->set_fault(testing::Endpoint::RunAction,
                      testing::Fault::server_error(503).for_action("started"));

    auto daemon = std::make_unique<DaemonProcess>(dirs(), std::vector<std::string>{"__run"},
                                                  std::vector<std::string>{}, "first");
    ASSERT_TRUE(cloud_->wait_until([&] { return session_open(1); }, 30s)) << daemon->log();
    cloud_->push_server_message(id_, assign());
    // The run_started's tries have begun (and are refused).
    ASSERT_TRUE(cloud_->wait_until(
        [&] {
          return first_request(testing::Endpoint::RunAction, [&](const auto& r) {
                   return r.path.find(run_.to_string() + "/started/") != std::string::npos;
                 }) < cloud_->requests().size();
        },
        60s))
        << daemon->log();
    testing::write_file(go, "");
    // Recorded at once, while run_started is still being tried.
    ASSERT_TRUE(eventually_within(
        [&] {
          auto ending = state::load_run_ending(runner_dir_, run_);
          return ended_locally() && ending && !ending->lead.empty();
        },
        60s))
        << daemon->log();
    daemon->signal(sig);
    ASSERT_EQ(daemon->wait(kStopWait), std::optional<int>(sig == SIGKILL ? DaemonProcess::kKilled : 0))
        << daemon->log();
    reap_ended_children();
    EXPECT_EQ(posts("fail"), 0u) << daemon->log();
    EXPECT_EQ(footers(), 1u) << daemon->log();

    cloud_->clear_faults();
    daemon = std::make_unique<DaemonProcess>(dirs(), std::vector<std::string>{"__run"},
                                             std::vector<std::string>{}, "second");
    ASSERT_TRUE(
        cloud_->wait_until([&] { return posts("started") == 1 && posts("complete") == 1; }, 60s))
        << daemon->log();
    EXPECT_LT(post_place("started"), post_place("complete"));
    EXPECT_EQ(posts("fail"), 0u);
    EXPECT_EQ(footers(), 1u);
    EXPECT_EQ(agent_starts(), 1u);
    // Every event of the run once, numbered from 1 without a gap, with the
    // agent's messages among them.
    const std::vector<std::string> expected{"started", "step 1"};
    EXPECT_EQ(mirrored_messages(), expected) << daemon->log();
    const std::vector<std::uint64_t> seqs = event_seqs();
    std::vector<std::uint64_t> once(seqs.size());
    std::iota(once.begin(), once.end(), std::uint64_t{1});
    EXPECT_EQ(seqs, once) << daemon->log();
    daemon->stop();
    ASSERT_EQ(daemon->wait(kStopWait), std::optional<int>(0)) << daemon->log();
    EXPECT_EQ(posts("fail"), 0u);
  }
#endif
}

// An ending record cut short (a crash mid-write, a bad disk): the next start
// says so once, naming the file, sets it aside, and the cloud still hears the
// run's ending, rebuilt from its history.
TEST_F(RunEndingProcessTest, ATruncatedEndingRecordIsSaidOnceAndTheEndingStillGoesOut) {
  fresh_case();
  const std::filesystem::path go = dirs().tmp / "go";
  configure(gated_script(go, 1));
  auto daemon = std::make_unique<DaemonProcess>(dirs(), std::vector<std::string>{"__run"},
                                                std::vector<std::string>{}, "first");
  ASSERT_TRUE(cloud_->wait_until([&] { return session_open(1); }, 30s)) << daemon->log();
  cloud_->push_server_message(id_, assign());
  ASSERT_TRUE(cloud_->wait_until([&] { return posts("started") == 1; }, 60s)) << daemon->log();
  cloud_->set_fault(testing::Endpoint::RunAction,
                    testing::Fault::server_error(503).for_action("complete"));
  testing::write_file(go, "");
  ASSERT_TRUE(eventually_within(
      [&] {
        return state::load_run_ending(runner_dir_, run_).has_value() &&
               daemon->log().find("the cloud has not taken a run's ending") != std::string::npos;
      },
      60s))
      << daemon->log();
  daemon->stop();
  ASSERT_EQ(daemon->wait(kStopWait), std::optional<int>(0)) << daemon->log();

  const std::filesystem::path record = state::run_pending_records(runner_dir_).file_of(run_);
  const auto size = std::filesystem::file_size(record);
  std::filesystem::resize_file(record, size / 2);
  cloud_->clear_faults();
  daemon = std::make_unique<DaemonProcess>(dirs(), std::vector<std::string>{"__run"},
                                           std::vector<std::string>{}, "second");
  ASSERT_TRUE(cloud_->wait_until([&] { return posts("complete") == 1; }, 60s)) << daemon->log();
  const std::string log = daemon->log();
  EXPECT_EQ(said(log, "ending record cannot be read"), 1u) << log;
  const std::size_t warned = log.find("ending record cannot be read");
  if (warned != std::string::npos) {
    // By its name: the log escapes a Windows path's backslashes.
    EXPECT_NE(log.substr(warned, 600).find(util::path_to_utf8(record.filename())),
              std::string::npos)
        << log.substr(warned, 600);
  }
  std::filesystem::path aside = record;
  aside += ".damaged";
  EXPECT_TRUE(std::filesystem::exists(aside));
  // The rebuilt ending's record goes once the cloud's answer is in.
  EXPECT_TRUE(eventually_within([&] { return !std::filesystem::exists(record); }, 30s))
      << daemon->log();
  daemon->stop();
  ASSERT_EQ(daemon->wait(kStopWait), std::optional<int>(0)) << daemon->log();
  EXPECT_EQ(posts("complete"), 1u);
  EXPECT_EQ(posts("fail"), 0u);
}

// The runner is disconnected on request before its run starts its turn: the
// run_started and the events wait in the paused link's hold, the run ends, and
// the daemon stops. They went into the run's ending record, so the next daemon
// posts them all, before the ending.
TEST_F(RunEndingProcessTest, PostsHeldWhileDisconnectedOutliveAStop) {
  fresh_case();
  const std::filesystem::path go = dirs().tmp / "go";
  std::string script = R"(expect initialize {"result":{"userAgent":"fake"}}
expect initialized
expect thread/start {"result":{"thread":{"id":"th-1"}}}
)";
  script += "wait_file " + go.string() + "\n";
  script += R"(expect turn/start {"result":{"turn":{"id":"t1"},"model":"gpt-x"}}
emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
emit {"jsonrpc":"2.0","method":"item/completed","params":{"item":{"type":"agentMessage","id":"m0","text":"started"}}}
emit {"jsonrpc":"2.0","method":"item/completed","params":{"item":{"type":"agentMessage","id":"m1","text":"step 1"}}}
emit {"jsonrpc":"2.0","method":"turn/completed","params":{"conclusion":"success"}}
)";
  configure(script);
  auto daemon = std::make_unique<DaemonProcess>(dirs(), std::vector<std::string>{"__run"},
                                                std::vector<std::string>{}, "first");
  ASSERT_TRUE(cloud_->wait_until([&] { return session_open(1); }, 30s)) << daemon->log();
  cloud_->push_server_message(id_, assign());
  ASSERT_TRUE(cloud_->wait_until([&] { return posts("accept") == 1; }, 60s)) << daemon->log();
  ASSERT_TRUE(link(false)) << daemon->log();
  ASSERT_TRUE(cloud_->wait_until([&] { return !cloud_->runner(id_)->session_id; }, 30s));
  testing::write_file(go, "");
  ASSERT_TRUE(eventually_within(
      [&] { return ended_locally() && state::load_run_ending(runner_dir_, run_).has_value(); },
      60s))
      << daemon->log();
  daemon->stop();
  ASSERT_EQ(daemon->wait(kStopWait), std::optional<int>(0)) << daemon->log();
  EXPECT_EQ(posts("started"), 0u);

  daemon = std::make_unique<DaemonProcess>(dirs(), std::vector<std::string>{"__run"},
                                           std::vector<std::string>{}, "second");
  const std::vector<std::string> expected{"started", "step 1"};
  ASSERT_TRUE(cloud_->wait_until(
      [&] {
        return posts("started") == 1 && posts("complete") == 1 && mirrored_messages() == expected;
      },
      60s))
      << daemon->log() << "\n"
      << fmt::format("started {} complete {} messages {}", posts("started"), posts("complete"),
                     mirrored_messages().size());
  EXPECT_LT(post_place("started"), post_place("complete"));
  daemon->stop();
  ASSERT_EQ(daemon->wait(kStopWait), std::optional<int>(0)) << daemon->log();
}

// The cloud answers the run's ending three times with something that is not
// its own last word (a proxy's page during a deploy, a 408, a 409 whose code
// says nothing final, a 413, an auth proxy's page), then takes it: the daemon
// goes on running and the cloud has the run completed, never refused or
// dropped. The cloud's own final refusal (the run unknown, the key reused)
// ends the ending at once, said as a refusal, never as taken.
TEST_F(RunEndingProcessTest, OnlyTheCloudsOwnLastWordEndsARunsEnding) {
  struct Case {
    const char* what;
    int status;
    const char* body;
    const char* content_type;
    bool final;
  };
  const Case cases[] = {
      {"a proxy's 404 page", 404, "<html><body><h1>404 Not Found</h1>nginx</body></html>",
       "text/html", false},
      {"a 408 page", 408, "<html><body>Request Timeout</body></html>", "text/html", false},
      {"a 409 with a code that is not final", 409, R"({"error":"run_state_conflict"})",
       "application/json", false},
      {"a 413", 413, R"({"error":"payload_too_large"})", "application/json", false},
      {"an auth proxy's 401 page", 401, "<html>Please sign in</html>", "text/html", false},
      {"the run unknown", 404, R"({"error":"run_not_found"})", "application/json", true},
      {"the key reused with another body", 422,
       R"({"detail":"this Idempotency-Key was used with another body","error":"idempotency_key_reused"})",
       "application/json", true},
  };
  constexpr std::size_t kAnswers = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cloud_->clear_faults();
    fresh_case();
    const std::filesystem::path go = dirs().tmp / "go";
    configure(gated_script(go, 2));
    DaemonProcess daemon(dirs(), {"__run"});
    ASSERT_TRUE(cloud_->wait_until([&] { return session_open(1); }, 30s)) << daemon.log();
    cloud_->push_server_message(id_, assign());
    ASSERT_TRUE(cloud_->wait_until([&] { return posts("started") == 1; }, 60s)) << daemon.log();
    testing::Fault answer = testing::Fault::respond(c.status, c.body).for_action("complete");
    answer.content_type = c.content_type;
    cloud_->inject_fault(testing::Endpoint::RunAction, answer, kAnswers);
    testing::write_file(go, "");
    if (c.final) {
      ASSERT_TRUE(eventually_within(
          [&] { return daemon.log().find("the cloud refused a run's ending") != std::string::npos; },
          60s))
          << tail(daemon.log());
      // Not tried again: the answers left stay unused, and nothing of the
      // ending waits any more.
      ASSERT_TRUE(eventually_within(
          [&] { return !state::load_run_ending(runner_dir_, run_).has_value(); }, 30s))
          << tail(daemon.log());
      EXPECT_EQ(cloud_->pending_faults(testing::Endpoint::RunAction), kAnswers - 1);
      EXPECT_EQ(said(daemon.log(), "the cloud has taken a run's ending"), 0u) << tail(daemon.log());
      // The status names the run and what the cloud answered.
      const std::optional<ipc::StatusSnapshot> status = status_over_ipc(dirs().paths);
      ASSERT_TRUE(status && status->runners.size() == 1) << tail(daemon.log());
      const auto& refused = status->runners[0].refused_endings;
      ASSERT_EQ(refused.size(), 1u);
      EXPECT_EQ(refused[0].run_id, run_);
      EXPECT_NE(refused[0].answer.find(std::to_string(c.status)), std::string::npos)
          << refused[0].answer;
    } else {
      // Without a restart, within the reporter's own rhythm.
      ASSERT_TRUE(cloud_->wait_until([&] { return posts("complete") == 1; }, 60s))
          << tail(daemon.log());
      EXPECT_EQ(cloud_->pending_faults(testing::Endpoint::RunAction), 0u);
      EXPECT_EQ(said(daemon.log(), "refused a run's ending"), 0u) << tail(daemon.log());
      EXPECT_TRUE(eventually_within(
          [&] { return !state::load_run_ending(runner_dir_, run_).has_value(); }, 30s))
          << tail(daemon.log());
    }
    EXPECT_EQ(posts("fail"), 0u);
    daemon.stop();
    ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << tail(daemon.log());
  }
}

// The cloud cancels a run that has no agent process here (one it never
// handed out, or whose start was lost), and the answer meets a fault: a
// proxy's 404 page a few times, 503s for longer than one try (with the
// daemon left running, or killed and started again). The answer is the run's
// ending: once the fault is over the cloud has exactly one run_cancelled for
// the run, and nothing of it waits here any more.
TEST_F(RunEndingProcessTest, ACancelsAnswerReachesTheCloudOnceAfterAFault) {
  enum class Kind { ProxyPages, Outage, OutageAndKill };
  struct Case {
    const char* what;
    Kind fault;
  };
  const Case cases[] = {
      {"a proxy's 404 page three times", Kind::ProxyPages},
      {"503s past one try", Kind::Outage},
      {"503s past one try, the daemon killed and started again", Kind::OutageAndKill},
  };
  const std::string unsent = "failed to acknowledge cancel for a run with no active process";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cloud_->clear_faults();
    fresh_case();
    configure(gated_script(dirs().tmp / "go", 0));
    auto daemon = std::make_unique<DaemonProcess>(dirs(), std::vector<std::string>{"__run"},
                                                  std::vector<std::string>{}, "first");
    ASSERT_TRUE(cloud_->wait_until([&] { return session_open(1); }, 30s)) << daemon->log();
    constexpr std::size_t kPages = 3;
    if (c.fault == Kind::ProxyPages) {
      testing::Fault page =
          testing::Fault::respond(404, "<html><body><h1>404 Not Found</h1>nginx</body></html>")
              .for_action("cancelled");
      page.content_type = "text/html";
      cloud_->inject_fault(testing::Endpoint::RunAction, page, kPages);
    } else {
      cloud_->set_fault(testing::Endpoint::RunAction,
                        testing::Fault::server_error(503).for_action("cancelled"));
    }
    const std::string cancel = cloud_->push_server_message(
        id_, {{"type", "cancel"}, {"run_id", run_.to_string()}, {"reason", "user"}});
    if (c.fault != Kind::ProxyPages) {
      // The first try has given out and the answer waits in the runner's folder.
      ASSERT_TRUE(eventually_within(
          [&] {
            auto kept = state::load_run_ending(runner_dir_, run_);
            return kept && kept->ending.message.is<cloud::ClientMsg::RunCancelled>() &&
                   said(daemon->log(), unsent) == 1;
          },
          60s))
          << tail(daemon->log());
      EXPECT_NE(daemon->log().find(run_.to_string(), daemon->log().find(unsent)),
                std::string::npos);
      EXPECT_EQ(posts("cancelled"), 0u);
      if (c.fault == Kind::OutageAndKill) {
        daemon->kill();
        ASSERT_EQ(daemon->wait(kStopWait), std::optional<int>(DaemonProcess::kKilled));
#ifndef _WIN32
        reap_ended_children();
#endif
        cloud_->clear_faults();
        daemon = std::make_unique<DaemonProcess>(dirs(), std::vector<std::string>{"__run"},
                                                 std::vector<std::string>{}, "second");
      } else {
        cloud_->clear_faults();
      }
    }
    // Within the reporter's rhythm, without a restart (or at the next
    // daemon's session open).
    ASSERT_TRUE(cloud_->wait_until([&] { return posts("cancelled") == 1; }, 60s))
        << tail(daemon->log());
    EXPECT_EQ(cloud_->pending_faults(testing::Endpoint::RunAction), 0u);
    ASSERT_TRUE(eventually_within(
        [&] { return !state::load_run_ending(runner_dir_, run_).has_value(); }, 30s))
        << tail(daemon->log());
    EXPECT_EQ(said(daemon->log(), "refused a run's ending"), 0u) << tail(daemon->log());
    // The cancel itself is acknowledged (by the next daemon, when the killed
    // one had not yet: it is offered again and finds the run ended).
    EXPECT_TRUE(cloud_->wait_until([&] { return acked(cancel); }, 30s)) << tail(daemon->log());
    daemon->stop();
    ASSERT_EQ(daemon->wait(kStopWait), std::optional<int>(0)) << tail(daemon->log());
    EXPECT_EQ(posts("cancelled"), 1u);
    EXPECT_EQ(posts("complete") + posts("fail"), 0u);
    EXPECT_EQ(agent_starts(), 0u);
  }
}

// The cloud hands out the next run the moment it has taken the last one's
// ending, while the last one's task is still closing: each assignment waits
// for the slot and runs; none is refused as busy.
TEST_F(RunEndingProcessTest, TheNextRunHandedOutAsTheLastEndsIsNotRefused) {
  fresh_case();
  const std::filesystem::path go = dirs().tmp / "go";
  configure(gated_script(go, 1));
  testing::write_file(go, "");
  constexpr int kRuns = 12;
  std::vector<util::Uuid> runs{run_};
  std::vector<nlohmann::json> next;
  for (int i = 1; i < kRuns; ++i) {
    runs.push_back(util::Uuid::new_v4());
    next.push_back({{"type", "assign"}, {"run_id", runs.back().to_string()}, {"prompt", "go on"}});
  }
  cloud_->queue_after_ending(id_, std::move(next));
  DaemonProcess daemon(dirs(), {"__run"});
  ASSERT_TRUE(cloud_->wait_until([&] { return session_open(1); }, 30s)) << daemon.log();
  cloud_->push_server_message(id_, assign());
  auto ended = [&](const std::string& action) {
    std::size_t n = 0;
    for (const auto& p : cloud_->runner_posts()) n += p.action == action && !p.replay;
    return n;
  };
  ASSERT_TRUE(cloud_->wait_until(
      [&] { return ended("complete") + ended("fail") == static_cast<std::size_t>(kRuns); },
      300s))
      << tail(daemon.log());
  // A refused assignment is a run_failed (assign_rejected_busy) at the cloud.
  EXPECT_EQ(ended("fail"), 0u) << tail(daemon.log());
  EXPECT_EQ(ended("complete"), static_cast<std::size_t>(kRuns)) << tail(daemon.log());
  EXPECT_EQ(said(daemon.log(), "already in flight; rejecting"), 0u) << tail(daemon.log());
  daemon.stop();
  ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << tail(daemon.log());
}

// The runner is removed locally while its last run's ending waits for the
// cloud: the removal says it waits, delivers the ending before the runner's
// records go, and names the run when the cloud still does not take it.
TEST_F(RunEndingProcessTest, ARemovalDeliversThePendingEndingFirst) {
  struct Case {
    const char* what;
    bool cloud_back;  // the cloud takes posts again as the removal begins
  };
  for (const Case& c : {Case{"the cloud back", true}, Case{"the cloud still away", false}}) {
    SCOPED_TRACE(c.what);
    cloud_->clear_faults();
    fresh_case();
    const std::filesystem::path go = dirs().tmp / "go";
    configure(gated_script(go, 1));
    DaemonProcess daemon(dirs(), {"__run"});
    ASSERT_TRUE(cloud_->wait_until([&] { return session_open(1); }, 30s)) << daemon.log();
    cloud_->push_server_message(id_, assign());
    ASSERT_TRUE(cloud_->wait_until([&] { return posts("started") == 1; }, 60s)) << daemon.log();
    cloud_->set_fault(testing::Endpoint::RunAction,
                      testing::Fault::server_error(503).for_action("complete"));
    testing::write_file(go, "");
    ASSERT_TRUE(eventually_within(
        [&] {
          return daemon.log().find("the cloud has not taken a run's ending") != std::string::npos;
        },
        60s))
        << tail(daemon.log());
    auto removed = call_over_ipc(dirs().paths, ipc::request::RunnerRemoveLocal{"alpha"});
    ASSERT_TRUE(removed && ipc::result_name(*removed) == "ack") << tail(daemon.log());
    ASSERT_TRUE(eventually_within(
        [&] { return daemon.log().find("for the cloud to take the endings") != std::string::npos; },
        60s))
        << tail(daemon.log());
    if (c.cloud_back) cloud_->clear_faults();
    // The runner's folder, where its ending records are, goes last.
    ASSERT_TRUE(eventually_within([&] { return !std::filesystem::exists(runner_dir_); }, 60s))
        << tail(daemon.log());
    EXPECT_EQ(said(daemon.log(), "for the cloud to take the endings of 1 run(s)"), 1u)
        << tail(daemon.log());
    const std::string unnamed =
        "the cloud has not taken the ending of run " + run_.to_string() + "; it will show";
    if (c.cloud_back) {
      EXPECT_EQ(posts("complete"), 1u) << tail(daemon.log());
      EXPECT_EQ(said(daemon.log(), unnamed), 0u) << tail(daemon.log());
    } else {
      EXPECT_EQ(posts("complete"), 0u) << tail(daemon.log());
      EXPECT_EQ(said(daemon.log(), unnamed), 1u) << tail(daemon.log());
    }
    EXPECT_EQ(said(daemon.log(), "removed locally"), 1u) << tail(daemon.log());
    EXPECT_EQ(said(daemon.log(), "cloud removed runner"), 0u) << tail(daemon.log());
    daemon.stop();
    ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << tail(daemon.log());
  }
}

// A message whose text holds a lone surrogate escape (half of a pair, which
// the daemon's reader used to refuse, failing the whole poll and each later
// one that handed it out again) comes before an assignment: the message is
// read (the half as U+FFFD), handled and acknowledged, and the assignment
// behind it runs to its end.
TEST_F(RunEndingProcessTest, AMessageWithALoneSurrogateDoesNotStopTheNextAssignment) {
  fresh_case();
  const std::filesystem::path go = dirs().tmp / "go";
  configure(gated_script(go, 0));
  testing::write_file(go, "");
  DaemonProcess daemon(dirs(), {"__run"});
  ASSERT_TRUE(cloud_->wait_until([&] { return session_open(1); }, 30s)) << daemon.log();
  const std::string odd = cloud_->push_server_message(
      id_, {{"type", "cancel"},
            {"run_id", util::Uuid::new_v4().to_string()},
            {"reason", "gone " + std::string(testing::kLoneSurrogate)}});
  const std::string assigned = cloud_->push_server_message(id_, assign());
  ASSERT_TRUE(cloud_->wait_until(
      [&] { return acked(odd) && acked(assigned) && posts("complete") == 1; }, 60s))
      << daemon.log();
  EXPECT_EQ(daemon.log().find("lone leading surrogate"), std::string::npos) << daemon.log();
  daemon.stop();
  ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << daemon.log();
}

// The real CLI removes a runner whose run's ending the cloud does not take:
// while the run still works (its cancel's ending goes nowhere), with the
// daemon killed during the removal's wait for the cloud, and with no daemon
// at all (the CLI deletes the folder itself). Each time the command's own
// output names the run the cloud will show as running, and the daemon never
// says the ending goes again after the next session open of a runner that is
// being removed.
TEST_F(RunEndingProcessTest, TheRunnersRemovalNamesEachEndingItCouldNotDeliver) {
  enum class When { RunWorking, DaemonKilled, NoDaemon };
  struct Case {
    const char* what;
    When when;
  };
  const Case cases[] = {
      {"while the run works", When::RunWorking},
      {"the daemon killed during the wait", When::DaemonKilled},
      {"no daemon", When::NoDaemon},
  };
  const std::string again = "sent again after the next session open";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cloud_->clear_faults();
    fresh_case();
    const std::filesystem::path go = dirs().tmp / "go";
    configure(gated_script(go, 1));
    DaemonProcess daemon(dirs(), {"__run"});
    ASSERT_TRUE(cloud_->wait_until([&] { return session_open(1); }, 30s)) << daemon.log();
    cloud_->push_server_message(id_, assign());
    ASSERT_TRUE(cloud_->wait_until([&] { return posts("started") == 1; }, 60s)) << daemon.log();
    // Every ending of the run meets an away cloud from here on.
    cloud_->set_fault(testing::Endpoint::RunAction, testing::Fault::server_error(503));
    if (c.when != When::RunWorking) {
      testing::write_file(go, "");
      ASSERT_TRUE(eventually_within(
          [&] {
            return daemon.log().find("the cloud has not taken a run's ending") != std::string::npos;
          },
          60s))
          << tail(daemon.log());
    }
    const std::size_t said_before = said(daemon.log(), again);
    if (c.when == When::NoDaemon) {
      daemon.stop();
      ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << tail(daemon.log());
    }
    DaemonProcess cli(dirs(), {"runner", "remove", "--local-only", "--yes", "alpha"}, {}, "cli");
    if (c.when == When::DaemonKilled) {
      ASSERT_TRUE(eventually_within(
          [&] {
            return daemon.log().find("for the cloud to take the endings") != std::string::npos;
          },
          60s))
          << tail(daemon.log());
      daemon.kill();
      (void)daemon.wait(kStopWait);
    }
    ASSERT_EQ(cli.wait(kStopWait), std::optional<int>(0)) << cli.log() << tail(daemon.log());
    const std::string named = "the cloud will show run " + run_.to_string() + " as running";
    EXPECT_EQ(said(cli.output(), named), 1u) << cli.output() << cli.log() << tail(daemon.log());
    EXPECT_NE(cli.output().find("Removed runner alpha from local config"), std::string::npos)
        << cli.output();
    EXPECT_FALSE(std::filesystem::exists(runner_dir_));
    EXPECT_FALSE(std::filesystem::exists(daemon::removal_undelivered_note(runner_dir_)));
    EXPECT_EQ(posts("complete") + posts("cancelled") + posts("fail"), 0u);
    EXPECT_EQ(said(daemon.log(), again), said_before) << tail(daemon.log());
    if (c.when == When::RunWorking) {
      EXPECT_EQ(said(daemon.log(), "removed locally"), 1u) << tail(daemon.log());
      daemon.stop();
      ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << tail(daemon.log());
    }
  }
}

}  // namespace
}  // namespace korvel::daemon
