/*
 * Checks the JSON forms of run summaries and run details by reading a text and writing the result
 * again. Each table case pairs an input with either the exact text expected back or the reader's
 * error message, so one comparison covers both outcomes. The small builders supply the shortest
 * valid summary and its written form, which the detail cases reuse as a nested record.
 */
#include "ipc/run_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/record_test_util.h"

namespace korvel::ipc {
namespace run_summary_test {

using testing::rewrite;
using testing::RewriteCase;

const std::string kRun = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string kItem = "11111111-2222-4333-8444-555555555555";

// Holds just the three members a summary cannot lack. The first literal ends with the quote that
// opens the id, and the next one begins with the quote that closes it.
std::string minimal() {
  return R"({"run_id":")" + kRun + R"(","status":"completed","started_at":"2026-01-02T03:04:05Z"})";
}
// The same run as minimal() after writing: all six members in their fixed order, the three absent
// ones as null.
std::string minimal_written() {
  return R"({"run_id":")" + kRun +
         R"(","work_item_id":null,"status":"completed","started_at":"2026-01-02T03:04:05Z","ended_at":null,"title":null})";
}

TEST(RunSummaryTest, RoundTrips) {
  // The end time has an offset of one hour, so 04:04:05+01:00 must come back as 03:04:05Z. The
  // start keeps its fraction with six digits, and the made-up status shows that the text is not
  // checked against a list.
  const std::string full =
      R"({"run_id":")" + kRun + R"(","work_item_id":")" + kItem +
      R"(","status":"weird","started_at":"2026-01-02T03:04:05.000100Z","ended_at":"2026-01-02T04:04:05+01:00","title":"T"})";
  const std::string full_written =
      R"({"run_id":")" + kRun + R"(","work_item_id":")" + kItem +
      R"(","status":"weird","started_at":"2026-01-02T03:04:05.000100Z","ended_at":"2026-01-02T03:04:05Z","title":"T"})";
  // The duplicate case also lacks status and started_at, yet the duplicate is what gets reported:
  // it is found while members are read, before missing ones are looked for. In an array an absent
  // optional still needs its null, so five values fail, six pass and a seventh counts as trailing
  // characters.
  const std::vector<RewriteCase> cases = {
      {minimal(), minimal_written()},
      {minimal_written(), minimal_written()},
      {full, full_written},
      {R"({"title":null,"x":{"y":1},"run_id":")" + kRun +
           R"(","started_at":"2026-01-02T03:04:05Z","status":"failed"})",
       R"({"run_id":")" + kRun +
           R"(","work_item_id":null,"status":"failed","started_at":"2026-01-02T03:04:05Z","ended_at":null,"title":null})"},
      {R"({"run_id":")" + kRun + R"(","status":"completed"})", "missing field `started_at`"},
      {R"({"run_id":")" + kRun + R"(","status":"c","started_at":"2026-01-02T03:04:05Z","title":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"run_id":")" + kRun + R"(","status":"c","started_at":"yesterday"})",
       "input contains invalid characters"},
      {R"({"run_id":"nope","status":"c","started_at":"2026-01-02T03:04:05Z"})",
       "UUID parsing failed: invalid character: found `n` at 1"},
      {R"({"run_id":")" + kRun + R"(","run_id":")" + kRun + R"("})", "duplicate field `run_id`"},
      {R"([")" + kRun + R"(",null,"completed","2026-01-02T03:04:05Z",null])",
       "invalid length 5, expected struct RunSummary with 6 elements"},
      {R"([")" + kRun + R"(",null,"completed","2026-01-02T03:04:05Z",null,null])",
       minimal_written()},
      {R"([")" + kRun + R"(",null,"completed","2026-01-02T03:04:05Z",null,null,1])",
       "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rewrite<RunSummary>(c.text), c.expected);
  }
}

TEST(RunSummaryTest, TextHelpers) {
  auto summary = deserialize_run_summary(minimal());
  ASSERT_TRUE(summary.ok()) << summary.error().message();
  EXPECT_EQ(serialize_run_summary(*summary), minimal_written());
  // Text after the closing brace must fail the whole read, not be ignored.
  EXPECT_FALSE(deserialize_run_summary(minimal() + "x").ok());
}

TEST(RunDetailTest, RoundTrips) {
  // Keys are sorted at every depth while the entries keep their order: z before a becomes a before
  // z, and the inner b, a becomes a, b. A null inside an entry is kept.
  const std::string events_in =
      R"([{"kind":"lifecycle","ts":"2026-01-02T03:04:05Z","state":"started","detail":null},{"z":{"b":1,"a":2},"a":[]}])";
  const std::string events_out =
      R"([{"detail":null,"kind":"lifecycle","state":"started","ts":"2026-01-02T03:04:05Z"},{"a":[],"z":{"a":2,"b":1}}])";
  const std::vector<RewriteCase> cases = {
      {R"({"events":)" + events_in + R"(,"summary":)" + minimal() + "}",
       R"({"summary":)" + minimal_written() + R"(,"events":)" + events_out + "}"},
      {R"({"summary":)" + minimal() + R"(,"events":[]})",
       R"({"summary":)" + minimal_written() + R"(,"events":[]})"},
      // A cut history says so after its events; a reader of another writer
      // takes the members in any order, and their absence as nothing cut.
      {R"({"events_left_out":7,"summary":)" + minimal() + R"(,"truncated":true,"events":[]})",
       R"({"summary":)" + minimal_written() +
           R"(,"events":[],"truncated":true,"events_left_out":7})"},
      {R"({"summary":)" + minimal() + R"(,"events":[],"truncated":false,"events_left_out":0})",
       R"({"summary":)" + minimal_written() + R"(,"events":[]})"},
      {R"({"summary":)" + minimal() + R"(,"events":[],"events_left_out":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"summary":)" + minimal() + R"(,"events":null})",
       "invalid type: unit value, expected a sequence"},
      {R"({"summary":)" + minimal() + R"(,"events":{}})", "invalid type: map, expected a sequence"},
      {R"({"summary":)" + minimal() + "}", "missing field `events`"},
      {R"({"events":[]})", "missing field `summary`"},
      {"[" + minimal() + ",[]]", "invalid type: sequence, expected struct RunDetail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rewrite<RunDetail>(c.text), c.expected);
  }
}

}  // namespace run_summary_test
}  // namespace korvel::ipc
