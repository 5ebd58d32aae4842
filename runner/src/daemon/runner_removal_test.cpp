/*
 * Drives removals through a real runner loop: the fixture saves a config, fills the daemon's
 * tables, starts the loop and pushes cloud messages into its mailbox. A removal is finished once
 * loop_.join() returns, after which the tests look at the folder, the tables, the saved config,
 * the acknowledgements and the captured log. start() has to come before push() or start_run(),
 * since it creates the instance and the loop they talk to. StripRunnerBlock checks the config edit
 * by itself, without a daemon.
 */
#include "daemon/runner_removal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "config/config_file.h"
#include "daemon/daemon_test_support.h"
#include "daemon/runner_loop.h"
#include "util/async/clock.h"
#include "util/async/test_helpers.h"
#include "util/log.h"

namespace korvel::daemon {
namespace {

using async::test::eventually;
using async::test::run;

// Each call makes a fresh id, while the working directory depends on the name alone. Calling it
// again with the same name is fine, as create_directories accepts an existing folder.
config::RunnerConfig plain_runner(const testing::TempDir& tmp, const std::string& name) {
  config::RunnerConfig r;
  r.name = name;
  r.project_slug = "proj";
  r.runner_id = util::Uuid::new_v4();
  r.workspace.working_dir = tmp / ("work-" + name);
  std::filesystem::create_directories(r.workspace.working_dir);
  return r;
}

// A run that ends when cancelled, unless told to ignore the cancel.
struct CancellableRun {
  std::atomic<bool> ignore_cancel{false};
  std::atomic<int> started{0};
  async::CancellationToken token;
  // Holds a run that ignores its cancel; the test sets it at the end to let that coroutine finish.
  async::Event never;

  state::RunExecutor executor() {
    // Captures this, so the CancellableRun must outlive the runs it starts.
    return [this](state::RunRequest,
                  std::shared_ptr<const state::RunContext> ctx) -> boost::asio::awaitable<Status> {
      // Stored before started goes up, so a test that has seen the count may read the token.
      token = ctx->cancel;
      ++started;
      // Waiting here first means a cancel has no effect until never is set.
      if (ignore_cancel) co_await never.wait();
      co_await ctx->cancel.cancelled();
      co_return ok_status();
    };
  }
};

// The fixture can be started more than once in a test: start() replaces the runner, its instance,
// the saved config and the loop.
class RemovalTest : public ::testing::Test {
 protected:
  // Saves a configuration with `self` and `others`, and starts self's loop.
  void start(std::vector<config::RunnerConfig> others) {
    self_ = plain_runner(dirs_.tmp, "alpha");
    std::vector<config::RunnerConfig> all = {self_};
    all.insert(all.end(), others.begin(), others.end());
    const config::Config config = test::config_for("https://cloud.example", all);
    test::save(dirs_.paths, config);

    auto [tx, rx] = async::unbounded_channel<cloud::RunnerOutbound>();
    sent_rx_ = std::move(rx);
    // The null transport means no cloud session; messages sent by the runner go to the queue whose
    // receiver is sent_rx_.
    inst_ =
        new_runner_instance(self_, dirs_.paths, state::OutboundSender::queued(tx, self_.runner_id),
                            nullptr, config, state::StatusVersion(), nullptr);
    ASSERT_TRUE(config::ensure_runner_dirs(inst_.data_dir).ok());
    // Gives the folder some content, which the test of unending work later looks for.
    std::ofstream(inst_.data_dir / "history.jsonl") << "{}\n";

    auto services = std::make_shared<state::DaemonServices>();
    services->run_assigned = runs_.executor();
    handles_.services = services;
    handles_.paths = dirs_.paths;
    handles_.daemon_state = state::new_shared_state(config);
    handles_.registry->insert(inst_);
    run(rt_, fill_tables());
    // The test takes the acknowledgement receiver that the cloud session would otherwise hold, so
    // it can see which messages the loop acknowledges.
    acks_ = std::move(*inst_.ack_rx->take());
    RunnerLoopInputs in{inst_, std::make_shared<const state::DaemonHandles>(handles_), std::nullopt,
                        std::move(*inst_.mailbox_rx->take())};
    loop_ = rt_.spawn(run_runner_loop(std::move(in)));
  }

  // The inner block releases the mailbox lock before the runner table's lock is taken, so the two
  // are not held together.
  boost::asio::awaitable<void> fill_tables() {
    {
      auto mailboxes = co_await handles_.mailboxes->write();
      mailboxes->insert_or_assign(inst_.runner_id, inst_.mailbox_tx);
    }
    state::RunnerTableEntry entry{inst_.outbound, inst_.state, "alpha"};
    auto runners = co_await handles_.runners->write();
    runners->insert_or_assign(inst_.runner_id, std::move(entry));
  }
  // True if the registry, the mailboxes or the runners still hold the id, so a false result proves
  // that it has left all three.
  boost::asio::awaitable<bool> in_tables() {
    bool found = handles_.registry->contains(inst_.runner_id);
    {
      auto mailboxes = co_await handles_.mailboxes->read();
      found = found || mailboxes->contains(inst_.runner_id);
    }
    auto runners = co_await handles_.runners->read();
    co_return found || runners->contains(inst_.runner_id);
  }

  // Returns the stream id given to the message, s1 for the first and s2 for the next, to compare
  // with acked(). The entry is moved into the send, so the closure can be run once.
  std::string push(cloud::ServerMsg msg) {
    const std::string stream = "s" + std::to_string(++pushed_);
    cloud::MailboxEntry e{std::move(msg), util::Uuid::new_v4(), cloud::kProtocolVersion,
                          inst_.runner_id, stream};
    auto send = [this, e = std::move(e)]() mutable -> boost::asio::awaitable<bool> {
      co_return co_await inst_.mailbox_tx.send(std::move(e));
    };
    EXPECT_TRUE(run(rt_, send()));
    return stream;
  }
  static cloud::ServerMsg remove(util::Uuid id, std::optional<std::string> reason = {}) {
    return cloud::ServerMsg::RemoveRunner{id, std::move(reason)};
  }
  // Waits until the executor has really begun, so a removal pushed afterwards meets a live run.
  // The count must be 0 beforehand.
  void start_run() {
    cloud::ServerMsg::Assign a;
    a.run_id = util::Uuid::new_v4();
    a.prompt = "p";
    push(a);
    ASSERT_TRUE(run(rt_, eventually([&] { return runs_.started.load() == 1; })));
  }
  // Reads config.toml again from disk, so it shows what was saved and not the daemon's copy in
  // memory.
  std::vector<std::string> remaining_runner_names() {
    Result<config::Config> c = config::load_config(dirs_.paths);
    EXPECT_TRUE(c.ok()) << c.error().full();
    std::vector<std::string> names;
    if (c.ok()) {
      for (const auto& r : c->runner) names.push_back(r.name);
    }
    return names;
  }
  // Empties the queue; an acknowledgement shows up in one call and not in the next.
  std::vector<std::string> acked() {
    std::vector<std::string> out;
    while (auto a = acks_.try_recv().value) out.push_back(*a);
    return out;
  }

  // Declared first, so it is set up before the other members and destroyed after them.
  util::log::CaptureSink logs_;
  async::Runtime rt_{2};
  test::DaemonDirs dirs_;
  CancellableRun runs_;
  config::RunnerConfig self_;
  state::RunnerInstance inst_;
  state::DaemonHandles handles_;
  async::Receiver<cloud::RunnerOutbound> sent_rx_;
  async::Receiver<std::string> acks_;
  async::TaskHandle<void> loop_;
  int pushed_ = 0;
};

TEST_F(RemovalTest, TheRemovedRunnersRunFolderBlockAndTableEntriesGoAndTheOthersStay) {
  struct Case {
    const char* what;
    std::size_t others;
    bool uninstall_hint;
  };
  for (const Case c : {Case{"another runner stays", 1, false}, Case{"the last runner", 0, true}}) {
    SCOPED_TRACE(c.what);
    std::vector<config::RunnerConfig> others;
    if (c.others) others.push_back(plain_runner(dirs_.tmp, "beta"));
    start(others);
    // Drops what the previous case logged, or its lines could satisfy this case's checks.
    logs_.clear();
    start_run();
    const std::string removal = push(remove(self_.runner_id));
    ASSERT_TRUE(run(rt_, loop_.join()));

    EXPECT_TRUE(runs_.token.is_cancelled());
    EXPECT_FALSE(std::filesystem::exists(inst_.data_dir));
    EXPECT_EQ(remaining_runner_names().size(), c.others);
    EXPECT_FALSE(run(rt_, in_tables()));
    EXPECT_TRUE(inst_.teardown->load());
    EXPECT_FALSE(inst_.state.record->connected.get());
    const std::vector<std::string> a = acked();
    ASSERT_FALSE(a.empty());
    // The removal's own message is the last one acknowledged.
    EXPECT_EQ(a.back(), removal);
    EXPECT_TRUE(
        logs_.contains("cloud removed runner " + self_.runner_id.to_string() + ": (no reason)"));
    EXPECT_TRUE(logs_.contains("stripped [[runner]] block from config.toml"));
    EXPECT_TRUE(logs_.contains("remaining=" + std::to_string(c.others)));
    EXPECT_EQ(logs_.contains("run `korvel uninstall`"), c.uninstall_hint);
    // start_run waits for exactly 1, so the second case would hang or fail if the count went on
    // from the first.
    runs_.started = 0;
  }
}

// A desktop chat on the runner is not the runner loop's: the removal ends it
// through the runner's chat drain, and deletes the folder only once it has
// saved its work.
TEST_F(RemovalTest, TheRunnersLocalChatSessionsEndBeforeTheFolderGoes) {
  start({});
  // The session runs on the runtime's threads, hence the atomics. code is a plain string: it is
  // written before asked is set and read after asked has been checked.
  struct Seen {
    std::atomic<bool> entered{false};
    std::atomic<bool> asked{false};
    std::atomic<bool> folder_there{false};
    std::string code;
  };
  auto seen = std::make_shared<Seen>();
  auto local_session = [](std::shared_ptr<state::ChatDrain> drain, std::shared_ptr<Seen> seen,
                          std::filesystem::path dir) -> boost::asio::awaitable<void> {
    // The ticket is held until the coroutine returns, which keeps the drain from going idle. The
    // folder check below therefore happens while the removal is still waiting.
    state::ChatDrain::Ticket ticket = drain->enter();
    seen->entered = true;
    co_await drain->requested.wait();
    seen->code = drain->reason().first;
    seen->folder_there = std::filesystem::exists(dir);
    seen->asked = true;
  };
  auto session = rt_.spawn(local_session(inst_.chat_drain, seen, inst_.data_dir));
  // A session that has not begun yet holds no ticket, and a removal before it
  // rightly goes on without it.
  ASSERT_TRUE(run(rt_, eventually([&] { return seen->entered.load(); })));
  push(remove(self_.runner_id));
  ASSERT_TRUE(run(rt_, loop_.join()));
  EXPECT_TRUE(seen->asked.load());
  EXPECT_TRUE(seen->folder_there.load());
  EXPECT_EQ(seen->code, "runner_removed");
  EXPECT_FALSE(std::filesystem::exists(inst_.data_dir));
  EXPECT_TRUE(run(rt_, session.join()));
}

TEST_F(RemovalTest, ARemovalNamingAnotherRunnerIsIgnoredAndNotAcknowledged) {
  start({});
  const util::Uuid other = util::Uuid::new_v4();
  const std::string ignored = push(remove(other, "moved"));
  // Sent after the ignored removal, so its acknowledgement proves that the loop has already passed
  // that one, with no sleep needed. Had the removal been acknowledged too, the list would be s1,
  // s2 instead of s2 alone.
  const std::string marker = push(cloud::ServerMsg::Welcome{});
  ASSERT_TRUE(run(rt_, eventually([&] { return acks_.size() > 0; })));
  EXPECT_EQ(acked(), std::vector<std::string>{marker});
  EXPECT_TRUE(logs_.contains("received RemoveRunner for " + other.to_string() +
                             ", but this loop is " + self_.runner_id.to_string() + "; ignoring"));
  EXPECT_TRUE(std::filesystem::exists(inst_.data_dir));
  EXPECT_FALSE(loop_.is_finished());
  EXPECT_EQ(remaining_runner_names(), std::vector<std::string>{"alpha"});
  (void)ignored;
}

TEST_F(RemovalTest, AnUnreadableConfigKeepsTheBlockAndNamesTheManualCleanUp) {
  start({});
  // Broken after start() has saved and used a valid config, so it is the strip that meets the bad
  // file.
  std::ofstream(config::config_toml_path(dirs_.paths)) << "this is [not toml";
  push(remove(self_.runner_id, "deleted in the cloud"));
  ASSERT_TRUE(run(rt_, loop_.join()));
  EXPECT_TRUE(logs_.contains("cloud removed runner " + self_.runner_id.to_string() +
                             ": deleted in the cloud"));
  EXPECT_TRUE(logs_.contains("failed to strip [[runner]] block from config.toml"));
  EXPECT_TRUE(logs_.contains("Run `korvel runner remove --local-only --yes alpha`"));
  // The files go before the strip and do not depend on it.
  EXPECT_FALSE(std::filesystem::exists(inst_.data_dir));
}

TEST_F(RemovalTest, WorkThatDoesNotEndKeepsTheFolderButTheBlockGoes) {
  async::ScaledClock fast(1000);  // the wait for the run passes quickly
  // In place before the loop starts. At a factor of 1000, the 30s limit takes about 30ms.
  async::ScopedClock use(fast);
  runs_.ignore_cancel = true;
  start({});
  start_run();
  push(remove(self_.runner_id));
  ASSERT_TRUE(run(rt_, loop_.join()));
  EXPECT_TRUE(std::filesystem::exists(inst_.data_dir / "history.jsonl"));
  EXPECT_TRUE(logs_.contains("still has work ending"));
  EXPECT_TRUE(remaining_runner_names().empty());
  EXPECT_FALSE(run(rt_, in_tables()));
  // Releases the run that is still waiting, now that the checks are done.
  runs_.never.set();
}

TEST(StripRunnerBlock, DropsEveryEntryOfTheIdAndKeepsTheOrderOfTheRest) {
  config::Config c = config::new_config("https://cloud.example");
  const util::Uuid gone = util::Uuid::new_v4();
  for (const char* name : {"a", "b", "c", "d"}) {
    config::RunnerConfig r;
    r.name = name;
    // The second and the last entry share the id, so the test covers a repeated id with a kept
    // entry between, and a match at the very end.
    r.runner_id = (std::string_view(name) == "b" || std::string_view(name) == "d")
                      ? gone
                      : util::Uuid::new_v4();
    c.runner.push_back(r);
  }
  ASSERT_TRUE(strip_runner_block(c, gone).ok());
  ASSERT_EQ(c.runner.size(), 2u);
  EXPECT_EQ(c.runner[0].name, "a");
  EXPECT_EQ(c.runner[1].name, "c");
}

}  // namespace
}  // namespace korvel::daemon
