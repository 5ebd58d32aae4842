/*
 * Checks the failure report mostly against exact text: which line becomes the headline, how the
 * trace describes the last command and the stderr tail, and where an overlong report is cut. Each
 * test passes in all its inputs, the failure time included, so the results do not depend on the
 * real clock.
 */
#include "run/failure_report.h"

#include <gtest/gtest.h>

namespace korvel::run {
namespace {

// A fixed moment, from which the command tests count back whole seconds.
const util::Timestamp kNow = util::Timestamp::from_unix(1'767'225'600);

// Cuts out what stands between "Core error: ", 12 bytes long, and the trace. A report of another
// shape gives a marker text, so the comparison fails readably instead of substr throwing.
std::string headline(const std::string& report) {
  auto start = report.find("Core error: ");
  auto end = report.find("\n\nError trace:");
  if (start != 0 || end == std::string::npos) return "<malformed>";
  return report.substr(12, end - 12);
}

TEST(FailureReport, NothingButTheMessage) {
  EXPECT_EQ(build_run_failure_report("agent stdout closed", std::nullopt, {}, 0, kNow),
            "Core error: agent stdout closed\n\nError trace:\n- watchdog: agent stdout closed");
}

TEST(FailureReport, OnlyFilteredLines) {
  EXPECT_EQ(build_run_failure_report("stalled", std::nullopt, {}, 3, kNow),
            "Core error: stalled\n\nError trace:\n- watchdog: stalled\n"
            "- stderr context: empty after filtering (plus 3 low-signal line(s) filtered from "
            "agent stderr)");
}

// The failure message is "msg" throughout, so a case that expects "msg" states that no line was
// picked. Line order matters: the last entry is the newest.
TEST(FailureReport, HeadlineChoice) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    const char* headline;
  };
  const Case cases[] = {
      {"older error beats a newer exit-status line",
       {"Error: token expired", "process exited with code 1"},
       "Error: token expired"},
      {"only exit-status lines: the newest",
       {"exit code 2", "Exited with code 3"},
       "Exited with code 3"},
      {"JSON error.message beats a newer panic",
       {R"({"error":{"message":"  quota exceeded "}})", "thread panic at x"},
       "quota exceeded"},
      {"blank JSON error falls through to message",
       {R"({"error":"  ","message":"rate limited"})"},
       "rate limited"},
      {"JSON array is searched as text", {R"(["failed to bind"])"}, R"(["failed to bind"])"},
      {"Timeout in any case", {"upstream TIMEOUT"}, "upstream TIMEOUT"},
      {"time out with a blank is not a word", {"will time out soon"}, "msg"},
      {"newest high-priority wins", {"denied: a", "unauthorized: b"}, "unauthorized: b"},
      {"non-diagnostic lines only", {"hello", "world"}, "msg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(headline(build_run_failure_report("msg", std::nullopt, c.lines, 0, kNow)), c.headline)
        << c.what;
  }
}

// The value of "detail" is an object, so the text comes from its inner "message". The newline in
// the searched text is there because the stderr context follows.
TEST(FailureReport, JsonCandidateShowsItsPrefixInTheTrace) {
  std::string r =
      build_run_failure_report("m", std::nullopt, {R"({"detail":{"message":"bad key"}})"}, 0, kNow);
  EXPECT_NE(r.find("- diagnostic signal: stderr JSON error: bad key\n"), std::string::npos) << r;
}

// No line contains a diagnostic word, so only the tail is at stake. Of 25 lines the last ten are
// 16 to 25, and the last one ends the report without a newline.
TEST(FailureReport, StderrContextShowsTheLastTen) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 25; ++i) lines.push_back("line " + std::to_string(i));
  std::string r = build_run_failure_report("m", std::nullopt, lines, 2, kNow);
  std::string expected_tail =
      "- stderr context (10 line(s) (plus 2 low-signal line(s) filtered from agent stderr)):\n";
  for (int i = 16; i <= 25; ++i) {
    expected_tail += "  line " + std::to_string(i) + (i < 25 ? "\n" : "");
  }
  ASSERT_GE(r.size(), expected_tail.size());
  EXPECT_EQ(r.substr(r.size() - expected_tail.size()), expected_tail);
}

TEST(FailureReport, CommandContext) {
  ipc::ExecCommandSnapshot done;
  done.command = "cargo test";
  done.cwd = "/w";
  done.started_at = kNow - std::chrono::seconds(30);
  done.completed_at = kNow - std::chrono::seconds(10);
  done.completed_success = false;
  EXPECT_NE(build_run_failure_report("m", done, {}, 0, kNow)
                .find("- command context: last observed command tool `cargo test` in `/w` "
                      "(exited with error 10s before failure; ran 20s)"),
            std::string::npos);

  // The completion lies 5 s before the start, thus 35 s before the failure. The running time would
  // be -5 s and is shown as 0. With the result unset, the wording is "completed".
  ipc::ExecCommandSnapshot backwards = done;
  backwards.cwd.reset();
  backwards.completed_success.reset();
  backwards.completed_at = done.started_at - std::chrono::seconds(5);
  EXPECT_NE(build_run_failure_report("m", backwards, {}, 0, kNow)
                .find("(completed 35s before failure; ran 0s)"),
            std::string::npos);

  // The copy still carries the failed result, but without a completion time the command counts as
  // still open and that result is not shown.
  ipc::ExecCommandSnapshot open = done;
  open.completed_at.reset();
  EXPECT_NE(build_run_failure_report("m", open, {}, 0, kNow)
                .find("- command context: last command frame `cargo test` in `/w` (started 30s "
                      "ago; no completion frame observed)"),
            std::string::npos);
}

TEST(FailureReport, BoundCutsAtACharacterBoundary) {
  // "Core error: " is 12 bytes; a headline of 4,083 'a' then "é" puts the
  // two bytes of "é" at 4,095..4,096.
  std::string message(4083, 'a');
  message += "\xc3\xa9";
  // Brings the headline part alone to 12 + 4083 + 2 + 900 = 4,997 bytes, so the cut falls inside
  // it.
  message += std::string(900, 'b');
  std::string r = build_run_failure_report(message, std::nullopt, {}, 0, kNow);
  // A cut at 4,096 would split the "é", so it moves back to 4,095; the ellipsis adds 3 bytes.
  EXPECT_EQ(r.size(), 4095u + 3u);
  EXPECT_EQ(r.substr(r.size() - 3), "\u2026");
  EXPECT_EQ(r.substr(0, 4095), "Core error: " + std::string(4083, 'a'));
}

}  // namespace
}  // namespace korvel::run
