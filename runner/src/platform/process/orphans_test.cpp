#include "platform/process/orphans.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/child.h"
#include "platform/process/command.h"
#include "platform/process/lineage_registry.h"
#include "platform/process/process_group.h"
#include "platform/process/process_test_support.h"
#include "testing/support/program_start.h"
#include "testing/support/temp_dir.h"
#include "util/uuid.h"
#include "util/async/runtime.h"

namespace korvel::platform {
namespace {

namespace asio = boost::asio;
using test::run;
using namespace std::chrono_literals;

// An orphan handed to this process is reaped as soon as it exits (nothing
// scans on a timer any more, so only its exit can bring that about), while
// the children this process started itself, ending at the same moment, keep
// their exit status for their own handles.
TEST(OrphansTest, AnAdoptedOrphanIsReapedOnItsExitAndOwnChildrenKeepTheirStatus) {
  ASSERT_TRUE(adopt_orphaned_descendants().ok());
  async::Runtime rt(2);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    struct Outcome {
      pid_t orphan = 0;
      std::vector<int> codes;
    };
    Outcome out = run(rt, [&]() -> asio::awaitable<Outcome> {
      Outcome o;
      auto executor = co_await asio::this_coro::executor;
      // The shell leaves a sleeper behind and exits: the sleeper is ours then.
      Command leaver("sh");
      leaver.arg("-c").arg("sleep 0.3 & echo $!").set_stdout(Stdio::piped());
      auto parent = spawn(leaver, executor);
      if (!parent.ok()) co_return o;
      auto stdout_pipe = parent->take_stdout();
      std::string line;
      (void)co_await stdout_pipe->read_line(line, 100);
      o.orphan = static_cast<pid_t>(std::stol(line.empty() ? "0" : line));
      (void)co_await parent->wait();
      // Children of our own that end about when the orphan does.
      std::vector<Child> own;
      for (int code : {3, 4, 5}) {
        Command c("sh");
        c.arg("-c").arg("sleep 0.3; exit " + std::to_string(code));
        auto child = spawn(c, executor);
        if (child.ok()) own.push_back(std::move(*child));
      }
      for (Child& child : own) {
        auto status = co_await child.wait();
        o.codes.push_back(status.ok() && status->code ? *status->code : -1);
      }
      co_return o;
    }());
    ASSERT_GT(out.orphan, 0);
    EXPECT_EQ(out.codes, (std::vector<int>{3, 4, 5}));
    EXPECT_TRUE(test::eventually_reaped(out.orphan)) << "the adopted orphan was left a zombie";
  }
}

// Whether `pid` leads a session of its own (its setsid is done), waiting
// for it within a bound.
bool own_session_within(pid_t pid) {
  for (int i = 0; i < 4000; ++i) {
    if (::getsid(pid) == pid) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Runs `script` under `sh -c` (in `tag`'s lineage when one is given), waits
// for it to exit, and gives the first line it printed: a pid the script
// left running, in a session of its own.
pid_t leave_behind(async::Runtime& rt, const std::string& script, const std::string& tag) {
  return run(rt, [&]() -> asio::awaitable<pid_t> {
    Command c("sh");
    c.arg("-c").arg(script).set_stdout(Stdio::piped());
    if (!tag.empty()) c.lineage(tag);
    auto child = spawn(c, co_await asio::this_coro::executor);
    if (!child.ok()) co_return 0;
    auto out = child->take_stdout();
    std::string line;
    (void)co_await out->read_line(line, 100);
    pid_t left = 0;
    try {
      left = static_cast<pid_t>(std::stol(line));
    } catch (...) {
    }
    // Until its setsid, it is in the group that ends with the script's handle.
    if (left > 0 && !own_session_within(left)) left = 0;
    (void)co_await child->wait();
    co_return left;
  }());
}

// What an agent leaves behind with its environment cleared and in a session of
// its own: no tag says whose it is, no group or session ties it to the agent,
// and its parent is gone. The daemon adopted it and knows when it started,
// which is what ties it to the lineage; a stray of the same kind that started
// before the lineage began is no part of it (the premise false).
TEST(OrphansTest, WhatALineageLeftWithAClearedEnvironmentInANewSessionIsFoundAndEnded) {
  ASSERT_TRUE(adopt_orphaned_descendants().ok());
  async::Runtime rt(2);
  korvel::testing::TempDir dir;
  const std::filesystem::path desk = dir / "pool" / "wt-1";
  const std::string escape =
      "env -i setsid sh -c 'exec sleep 300' </dev/null >/dev/null 2>&1 & echo $!";

  // A stray of no lineage's, from before the lineage began.
  const pid_t before = leave_behind(rt, escape, "");
  ASSERT_GT(before, 0);
  const std::optional<std::uint64_t> before_start = process_start_ticks(before);
  ASSERT_TRUE(before_start);
  // The lineage begins on a later tick than the stray started on.
  while (process_clock_now() <= *before_start) std::this_thread::sleep_for(5ms);
  const std::size_t remembered = detail::remembered_lineages();
  const std::string tag = new_lineage_tag(desk);
  EXPECT_FALSE(lineage_alive(tag)) << "a stray older than the lineage counted as its";
  EXPECT_FALSE(lineage_alive_under(desk));

  const pid_t escaped = leave_behind(rt, escape, tag);
  ASSERT_GT(escaped, 0);
  ASSERT_TRUE(korvel::testing::process_runs(escaped));
  EXPECT_TRUE(lineage_alive(tag));
  // By the folder the lineage's agent works in, as the pool asks.
  struct Case {
    std::filesystem::path folder;
    bool alive;
  };
  for (const Case& c : std::vector<Case>{{desk, true},
                                         {dir / "pool", true},
                                         {dir / "pool" / "wt-1" / "", true},
                                         {dir / "pool" / "wt-10", false},
                                         {dir / "pool" / "wt-", false},
                                         {dir / "other", false}}) {
    SCOPED_TRACE(c.folder.string());
    EXPECT_EQ(lineage_alive_under(c.folder), c.alive);
  }

  EXPECT_GE(end_lineage(tag, std::chrono::seconds(2)), 1u);
  EXPECT_FALSE(korvel::testing::process_runs(escaped))
      << "the escaped process outlived its lineage";
  EXPECT_FALSE(lineage_alive(tag));
  EXPECT_FALSE(lineage_alive_under(desk));
  EXPECT_EQ(detail::remembered_lineages(), remembered) << "an ended lineage stayed remembered";
  EXPECT_TRUE(korvel::testing::process_runs(before)) << "a stray of no lineage's was ended";
  test::kill_stray(std::to_string(before));
}

// One turn of an agent that keeps running (Codex's server) is ended alone:
// what the lineage started since the turn began goes, the agent itself and
// what it started before the turn stay.
TEST(OrphansTest, EndingSinceAMarkSparesTheAgentAndWhatItStartedBefore) {
  ASSERT_TRUE(adopt_orphaned_descendants().ok());
  async::Runtime rt(2);
  korvel::testing::TempDir dir;
  const std::string tag = new_lineage_tag(dir.path());
  struct Agent {
    std::optional<Child> child;
    pid_t helper = 0;
  };
  // The agent: a helper in a session of its own, then it serves on.
  Agent agent = run(rt, [&]() -> asio::awaitable<Agent> {
    Agent a;
    Command c("sh");
    c.arg("-c")
        .arg("setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!; exec sleep 300")
        .set_stdout(Stdio::piped())
        .lineage(tag);
    auto child = spawn(c, co_await asio::this_coro::executor);
    if (!child.ok()) co_return a;
    auto out = child->take_stdout();
    std::string line;
    (void)co_await out->read_line(line, 100);
    a.helper = static_cast<pid_t>(std::stol(line.empty() ? "0" : line));
    if (!own_session_within(a.helper)) a.helper = 0;
    a.child.emplace(std::move(*child));
    co_return a;
  }());
  ASSERT_TRUE(agent.child);
  ASSERT_GT(agent.helper, 0);
  const std::optional<std::uint64_t> helper_start = process_start_ticks(agent.helper);
  ASSERT_TRUE(helper_start);
  while (process_clock_now() <= *helper_start) std::this_thread::sleep_for(5ms);
  const std::uint64_t turn = process_clock_now();
  // The turn's commands: one the lineage still holds, one that escaped it.
  const pid_t kept = leave_behind(rt, "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!", tag);
  const pid_t escaped =
      leave_behind(rt, "env -i setsid sh -c 'sleep 300' </dev/null >/dev/null 2>&1 & echo $!", tag);
  ASSERT_GT(kept, 0);
  ASSERT_GT(escaped, 0);

  const auto agent_pid = static_cast<std::int64_t>(agent.child->pid());
  EXPECT_GE(end_lineage_since(tag, turn, agent_pid, std::chrono::seconds(2)), 2u);
  EXPECT_FALSE(korvel::testing::process_runs(kept));
  EXPECT_FALSE(korvel::testing::process_runs(escaped));
  EXPECT_TRUE(korvel::testing::process_runs(static_cast<pid_t>(agent_pid)));
  EXPECT_TRUE(korvel::testing::process_runs(agent.helper));
  EXPECT_TRUE(lineage_alive(tag));

  EXPECT_EQ(end_lineage(tag, std::chrono::seconds(2)), 2u);
  EXPECT_FALSE(korvel::testing::process_runs(agent.helper));
  run(rt, [&]() -> asio::awaitable<int> {
    (void)co_await agent.child->wait();
    co_return 0;
  }());
}

// The book a killed daemon kept, as the next one in its place reads it.
std::string earlier_book(const std::string& prefix, const std::string& boot,
                         const std::string& tag, std::uint64_t began,
                         const std::filesystem::path& folder, pid_t adopter) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char ch : folder.string()) {
    hex.push_back(kDigits[ch >> 4]);
    hex.push_back(kDigits[ch & 15]);
  }
  return "korvel agent lineages 1\nprocess " + prefix + "\nboot " + boot +
         "\nlineage broken line\nlineage " + tag + " " + std::to_string(began) + " - " + hex +
         " " + std::to_string(adopter) + ":" +
         std::to_string(process_start_ticks(adopter).value_or(0)) + "\n";
}

std::string this_boot() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// A daemon killed outright leaves its lineages' processes to the next one in
// its place, which reads what the killed one kept. What still carries one of
// its tags is certainly an agent's, and is ended; what cleared its
// environment is known only by where it went when the daemon died (this
// process, its parent, here) and when it started: it is left running but
// counts as alive for the lineage's folder until it is gone. A stray older
// than the lineage counts for nothing; nor does a book of another boot, or
// one this process wrote itself.
TEST(OrphansTest, WhatAKilledDaemonsLineagesLeftIsEndedOrCountedByTheNext) {
  ASSERT_TRUE(adopt_orphaned_descendants().ok());
  async::Runtime rt(2);
  korvel::testing::TempDir dir;
  const std::filesystem::path desk = dir / "pool" / "wt-1";
  const std::filesystem::path file = dir / "agent-lineages";
  const std::string escape =
      "env -i setsid sh -c 'exec sleep 300' </dev/null >/dev/null 2>&1 & echo $!";
  const std::string kept_escape = "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!";
  const std::string earlier = "earlier-" + util::Uuid::new_v4().to_string();
  const std::string tag = earlier + "-1";

  const pid_t before = leave_behind(rt, escape, "");
  ASSERT_GT(before, 0);
  const std::optional<std::uint64_t> before_start = process_start_ticks(before);
  ASSERT_TRUE(before_start);
  while (process_clock_now() <= *before_start) std::this_thread::sleep_for(5ms);
  const std::uint64_t began = process_clock_now();
  const pid_t tagged = leave_behind(rt, kept_escape, tag);
  const pid_t cleared = leave_behind(rt, escape, tag);
  ASSERT_GT(tagged, 0);
  ASSERT_GT(cleared, 0);
  korvel::testing::write_file(file, earlier_book(earlier, this_boot(), tag, began, desk, ::getpid()));

  const std::size_t remembered = detail::remembered_lineages();
  Result<std::size_t> settled = keep_lineages_in(file, std::chrono::seconds(2));
  ASSERT_TRUE(settled.ok()) << settled.error().full();
  EXPECT_EQ(*settled, 1u);
  EXPECT_FALSE(korvel::testing::process_runs(tagged)) << "a process with the killed one's tag ran on";
  EXPECT_TRUE(korvel::testing::process_runs(cleared)) << "a process no tag names was ended";
  EXPECT_TRUE(lineage_alive_under(desk));
  EXPECT_TRUE(lineage_alive_under(dir / "pool"));
  EXPECT_FALSE(lineage_alive_under(dir / "pool" / "wt-10"));
  // Kept for the next one in turn, should this process be killed too.
  const std::optional<detail::KeptBook> book = detail::read_lineage_book(file);
  ASSERT_TRUE(book);
  EXPECT_NE(book->prefix, earlier);
  ASSERT_EQ(book->records.size(), 1u);
  EXPECT_EQ(book->records[0].tag, tag);
  EXPECT_EQ(book->records[0].folder, desk);
  EXPECT_EQ(book->records[0].adopters.size(), 1u);
  // Ending the inherited lineage (a lost turn's leftovers are ended by their
  // tag) ends what carries the tag, never what only its start and its parent
  // tie to it: that may as well be any program this process started then.
  const pid_t tagged_again = leave_behind(rt, kept_escape, tag);
  ASSERT_GT(tagged_again, 0);
  EXPECT_EQ(end_lineage(tag, std::chrono::seconds(2)), 1u);
  EXPECT_FALSE(korvel::testing::process_runs(tagged_again));
  EXPECT_EQ(end_lineage_since(tag, began, 0, std::chrono::seconds(2)), 0u);
  EXPECT_TRUE(korvel::testing::process_runs(cleared)) << "a process no tag names was ended";
  EXPECT_TRUE(lineage_alive_under(desk));

  test::kill_stray(std::to_string(cleared));
  ASSERT_TRUE(test::eventually_reaped(cleared));
  EXPECT_FALSE(lineage_alive_under(desk));
  EXPECT_EQ(detail::remembered_lineages(), remembered) << "a lineage with nothing left stayed";
  EXPECT_TRUE(detail::read_lineage_book(file)->records.empty());
  EXPECT_TRUE(korvel::testing::process_runs(before)) << "a stray of no lineage's was ended";

  // Books that name nothing of this boot's earlier daemon.
  const std::string own_tag = new_lineage_tag();
  const std::string own_prefix = own_tag.substr(0, own_tag.rfind('-'));
  struct Case {
    const char* what;
    std::string prefix;
    std::string boot;
  };
  const std::string other = "other-" + util::Uuid::new_v4().to_string();
  for (const Case& c : std::vector<Case>{{"another boot's", other, "not-this-boot"},
                                         {"this process's own", own_prefix, this_boot()}}) {
    SCOPED_TRACE(c.what);
    const std::uint64_t start = process_clock_now();
    const pid_t sleeper = leave_behind(rt, kept_escape, c.prefix + "-7");
    ASSERT_GT(sleeper, 0);
    korvel::testing::write_file(
        file, earlier_book(c.prefix, c.boot, c.prefix + "-7", start, desk, ::getpid()));
    settled = keep_lineages_in(file, std::chrono::seconds(2));
    ASSERT_TRUE(settled.ok());
    EXPECT_EQ(*settled, 0u);
    EXPECT_TRUE(korvel::testing::process_runs(sleeper));
    EXPECT_FALSE(lineage_alive_under(desk));
    test::kill_stray(std::to_string(sleeper));
  }
  (void)end_lineage(own_tag, std::chrono::milliseconds(100));
  ASSERT_TRUE(keep_lineages_in({}, std::chrono::seconds(2)).ok());  // kept nowhere again
  test::kill_stray(std::to_string(before));
}

// A daemon hands out a lineage for every agent it starts, for months: each
// is forgotten once an ending leaves nothing of it running.
TEST(OrphansTest, EndedLineagesAreForgottenOverLongUse) {
  korvel::testing::TempDir dir;
  const std::size_t remembered = detail::remembered_lineages();
  for (int i = 0; i < 120; ++i) {
    const std::string tag = new_lineage_tag(dir / ("wt-" + std::to_string(i % 4)));
    (void)end_lineage(tag, std::chrono::milliseconds(100));
  }
  EXPECT_EQ(detail::remembered_lineages(), remembered);
  EXPECT_FALSE(lineage_alive_under(dir / "wt-1"));
}

}  // namespace
}  // namespace korvel::platform
