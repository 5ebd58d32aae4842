#include "agents/core/supervision.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/core/core_test_support.h"
#include "testing/support/native_pipe.h"
#include "util/log.h"

namespace korvel::agent {
namespace {
namespace supervision_t {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Feeds `bytes` through a pipe, as an agent's standard error, into
// read_agent_stderr and waits for the reader to end.
asio::awaitable<std::vector<std::string>> read_stderr_of(std::string bytes,
                                                         const SupervisionProfile& profile) {
  auto pipe = testing::make_native_pipe();
  testing::write_native(pipe.write_end, bytes);
  testing::close_native(pipe.write_end);
  auto tail = new_shared_stderr_tail();
  co_await read_agent_stderr(
      platform::PipeReader(co_await asio::this_coro::executor, pipe.read_end),
      StderrTailReader(tail), profile);
  auto g = co_await tail->lock();
  co_return std::vector<std::string>(g->lines.begin(), g->lines.end());
}

std::vector<std::string> messages_of(const util::log::CaptureSink& logs, std::string_view target,
                                     util::log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    if (r.target == target && r.level == level) out.push_back(r.message);
  }
  return out;
}

class StderrReaderTest : public ::testing::Test {
 protected:
  async::Runtime rt{2};
};

TEST_F(StderrReaderTest, SkipsBlankAndShellNoiseLinesOnly) {
  util::log::CaptureSink logs;
  auto tail = test::run(rt, read_stderr_of("bash: no job control in this shell\r\n"
                                           " bash: no job control in this shell\n"
                                           "Bash: no job control in this shell\n"
                                           "bash: cannot set terminal process group (-1): "
                                           "Inappropriate ioctl for device\n"
                                           " \t \n"
                                           "  indented kept\t\n"
                                           "last without newline",
                                           claude_code_supervision()));
  const std::vector<std::string> kept = {" bash: no job control in this shell",
                                         "Bash: no job control in this shell", "  indented kept",
                                         "last without newline"};
  EXPECT_THAT(messages_of(logs, "claude.stderr", util::log::Level::kWarn), ElementsAreArray(kept));
  EXPECT_THAT(tail, ElementsAreArray(kept));
}

TEST_F(StderrReaderTest, InvalidUtf8EndsTheReaderWithAWarning) {
  util::log::CaptureSink logs;
  auto tail = test::run(rt, read_stderr_of("ok\n\377bad\nafter\n", grok_supervision()));
  EXPECT_THAT(tail, ElementsAre("ok"));
  EXPECT_THAT(messages_of(logs, "grok.stderr", util::log::Level::kWarn), ElementsAre("ok"));
  EXPECT_THAT(messages_of(logs, "korvel::grok::process", util::log::Level::kWarn),
              ElementsAre("grok stderr read error: stream did not contain valid UTF-8"));
}

TEST_F(StderrReaderTest, LongLinesAreLoggedWholeAndCutOnlyInTheTail) {
  util::log::CaptureSink logs;
  std::string long_line(2000, 'x');
  auto tail = test::run(rt, read_stderr_of(long_line + "\n", muse_code_supervision()));
  EXPECT_THAT(messages_of(logs, "muse_code.stderr", util::log::Level::kWarn),
              ElementsAre(long_line));
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0], std::string(512, 'x') + "\xE2\x80\xA6");
}

TEST_F(StderrReaderTest, CodexLinesAreDebugEvents) {
  util::log::CaptureSink logs;
  auto tail = test::run(rt, read_stderr_of("starting\n", codex_supervision()));
  EXPECT_THAT(messages_of(logs, "codex.stderr", util::log::Level::kDebug), ElementsAre("starting"));
  EXPECT_TRUE(messages_of(logs, "codex.stderr", util::log::Level::kWarn).empty());
  EXPECT_THAT(tail, ElementsAre("starting"));
}

// acpx narrates each turn on standard error; a log of WARN lines that are
// routine hides the one that is not.
TEST_F(StderrReaderTest, AcpxRoutineLinesAreInfoAndItsTroublesAndOtherLinesWarnings) {
  const std::vector<std::string> routine = {
      "[acpx] session korvel-1 (mock-f4eb) \xC2\xB7 /w \xC2\xB7 agent starting",
      "[acpx] session korvel-1 (mock-f4eb) \xC2\xB7 /w \xC2\xB7 agent connected",
      "[acpx] queued prompt on active owner pid 41 for session s-1",
      "[acpx] queue owner ready for session s-1 (ttlMs=300000, maxQueueDepth=16)",
      "[acpx] cost: 0.02",
  };
  const std::vector<std::string> warnings = {
      "[acpx] warning: config file ignored",
      "[acpx] session reconnect failed, started fresh session: gone",
      "[acpx] saved session pid 41 is dead; respawning agent and attempting session/load",
      "[acpx] queue owner failed: EACCES",
      "[acpx] prompt failed (Error: 503), retrying in 1000ms",
      "Error: model not found",
      "acpx session agent connected",
  };
  std::string bytes;
  for (const auto& l : routine) bytes += l + "\n";
  for (const auto& l : warnings) bytes += l + "\n";
  util::log::CaptureSink logs;
  auto tail = test::run(rt, read_stderr_of(bytes, open_claw_supervision()));
  EXPECT_THAT(messages_of(logs, "openclaw.stderr", util::log::Level::kInfo),
              ElementsAreArray(routine));
  EXPECT_THAT(messages_of(logs, "openclaw.stderr", util::log::Level::kWarn),
              ElementsAreArray(warnings));
  // The tail, which a failed turn quotes, keeps every line.
  EXPECT_EQ(tail.size(), routine.size() + warnings.size());
  // No other kind has routine lines.
  util::log::CaptureSink claude_logs;
  (void)test::run(rt, read_stderr_of(routine[0] + "\n", claude_code_supervision()));
  EXPECT_THAT(messages_of(claude_logs, "claude.stderr", util::log::Level::kWarn),
              ElementsAre(routine[0]));
}

TEST(ExitSnapshotText, DescribesEveryField) {
  ExitSnapshot snap{0, std::nullopt, util::Timestamp::from_unix(1'700'000'000)};
  EXPECT_EQ(describe_exit_snapshot(snap),
            "status_code=Some(0) signal=None observed_at=2023-11-14T22:13:20Z");
  snap = {std::nullopt, 9, util::Timestamp::from_unix(1'700'000'000, 500'000'000)};
  EXPECT_EQ(describe_exit_snapshot(snap),
            "status_code=None signal=Some(9) observed_at=2023-11-14T22:13:20.500Z");
}

}  // namespace supervision_t
}  // namespace
}  // namespace korvel::agent
