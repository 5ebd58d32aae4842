/*
 * Checks how a runner's status snapshot is written and read. The first test builds records in
 * memory and compares their whole text, which pins member order and the treatment of absent
 * values. The second feeds texts through a read and a write, expecting either the new text or the
 * reader's error message; its helpers splice extra members into one base record so that a case
 * shows only what it changes. The last covers the status names.
 */
#include "ipc/runner_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/record_test_util.h"
#include "util/json/writer.h"

namespace korvel::ipc {
namespace runner_status_test {

using testing::rewrite;
using testing::RewriteCase;

const std::string kRunner = "11111111-2222-4333-8444-555555555555";
const std::string kRun = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const util::Timestamp kT = util::Timestamp::from_unix(1767323045);  // 2026-01-02T03:04:05Z

// Give it valid UUID texts only: the parse result is dereferenced without a check.
util::Uuid uuid(const std::string& s) { return *util::Uuid::parse(s); }

TEST(RunnerStatusTest, WritesMembersInOrderWithTheirAbsenceRules) {
  // Nothing but the name is set, so the expected text shows the defaults: a nil id, idle, false
  // and zeros. The current run and the last heartbeat appear as null, while the other absent
  // members do not appear at all.
  RunnerStatusSnapshot bare;
  bare.name = "r";
  EXPECT_EQ(json::to_json(bare),
            R"({"runner_id":"00000000-0000-0000-0000-000000000000","name":"r","status":"idle",)"
            R"("connected":false,"current_run":null,"approvals_pending":0,"last_heartbeat":null,)"
            R"("consecutive_bootstrap_failures":0})");

  RunnerStatusSnapshot full;
  full.runner_id = uuid(kRunner);
  full.name = "n";
  full.project_slug = "proj";
  full.pod_id = uuid(kRun);
  full.status = RunnerStatus::AwaitingReauth;
  full.connected = true;
  // The event count is the largest 64-bit value, 2^64 - 1. It must be written with all its digits,
  // which a detour through a double would not preserve.
  full.current_run =
      CurrentRunSummary{uuid(kRun), std::nullopt, "starting", kT, 18446744073709551615ull};
  full.approvals_pending = 3;
  full.last_heartbeat = kT;
  // A fraction of 120 milliseconds is written as .120, while the whole seconds of the heartbeat
  // get no fraction at all.
  full.last_session_open = kT + std::chrono::milliseconds(120);
  // The largest value the 32-bit counter can hold, 2^32 - 1; the reading test uses the next number
  // up as its overflow case.
  full.consecutive_bootstrap_failures = 4294967295u;
  ObservabilitySnapshot obs;
  obs.last_event_at = kT;
  obs.last_event_kind = "turn/started";
  obs.last_event_summary = "raw method=turn/started";
  obs.agent_pid = 42;
  obs.agent_subprocess_alive = false;
  obs.tokens = TokenUsage{1, 2, 3};
  obs.model = "m";
  obs.turn_count = 7;
  // Set only to show that it stays in memory: the expected text below has no trace of it.
  obs.last_exec_command =
      ExecCommandSnapshot{"ls", "/tmp", "call-1", kT, std::nullopt, std::nullopt};
  full.observability = obs;
  // The two ids are not in ascending order, so the expected text also shows that the list is
  // written as it stands, without sorting.
  full.chat_turns = {uuid(kRun), uuid(kRunner)};
  full.end_reason = "auth: runner_revoked";
  EXPECT_EQ(
      json::to_json(full),
      R"({"runner_id":")" + kRunner + R"(","name":"n","project_slug":"proj","pod_id":")" + kRun +
          R"(","status":"awaiting_reauth","connected":true,"current_run":{"run_id":")" + kRun +
          R"(","thread_id":null,"status":"starting","started_at":"2026-01-02T03:04:05Z",)"
          R"("events":18446744073709551615},"approvals_pending":3,)"
          R"("last_heartbeat":"2026-01-02T03:04:05Z","last_session_open":"2026-01-02T03:04:05.120Z",)"
          R"("consecutive_bootstrap_failures":4294967295,"observability":{"last_event_at":"2026-01-02T03:04:05Z",)"
          R"("last_event_kind":"turn/started","last_event_summary":"raw method=turn/started",)"
          R"("agent_pid":42,"agent_subprocess_alive":false,"tokens":{"input":1,"output":2,"total":3},)"
          R"("model":"m","turn_count":7},"chat_turns":[")" +
          kRun + R"(",")" + kRunner + R"("],"end_reason":"auth: runner_revoked"})");
}

// The extra text goes in just before the closing brace, so it must be empty or begin with a comma.
// The base holds only the four members an object cannot lack, and repeating one of them in the
// extra text makes a duplicate.
std::string runner(const std::string& extra) {
  return R"({"runner_id":")" + kRunner + R"(","name":"r","status":"busy","approvals_pending":2)" +
         extra + "}";
}
// What runner("") becomes once read and written. It is the expected result wherever the added
// members leave nothing behind, such as nulls, empty lists and unknown names.
const std::string kRunnerWritten =
    R"({"runner_id":"11111111-2222-4333-8444-555555555555","name":"r","status":"busy",)"
    R"("connected":false,"current_run":null,"approvals_pending":2,"last_heartbeat":null,)"
    R"("consecutive_bootstrap_failures":0})";
// Both arguments must be empty or begin with a comma, as they are joined to the text without a
// separator.
std::string written_with(const std::string& before, const std::string& after) {
  // kRunnerWritten with `before` put before its last member and `after` after it.
  auto at = kRunnerWritten.find(R"(,"consecutive_bootstrap_failures")");
  // The position found is that of the comma before the last member. From there 36 characters
  // remain, and the length leaves off the final one, the closing brace, which is added again
  // behind the inserted text.
  return kRunnerWritten.substr(0, at) + before +
         kRunnerWritten.substr(at, kRunnerWritten.size() - at - 1) + after + "}";
}

TEST(RunnerStatusTest, ReadingRules) {
  // The start time is two hours ahead of UTC, so 05:04:05+02:00 is expected back as 03:04:05Z. The
  // missing thread_id returns as null.
  const std::string current =
      R"({"run_id":")" + kRun +
      R"(","status":"preparing","started_at":"2026-01-02T05:04:05+02:00","events":0})";
  const std::string current_written =
      R"({"run_id":")" + kRun +
      R"(","thread_id":null,"status":"preparing","started_at":"2026-01-02T03:04:05Z","events":0})";
  // Number cases sit just outside their range: 4294967296 is one more than a u32 holds, and -1 is
  // below a u64. A status may also come as an object with the name as its key and null as its
  // value, and is written back as plain text. An observability array may stop early, so four
  // values reach agent_pid and the rest stay absent, but nine are one too many for its eight
  // places.
  const std::vector<RewriteCase> cases = {
      {runner(""), kRunnerWritten},
      {runner(
           R"(,"current_run":null,"pod_id":null,"project_slug":null,"observability":null,"last_session_open":null,"x":{"y":[1]})"),
       kRunnerWritten},
      {runner(R"(,"status":"idle")"), "duplicate field `status`"},
      {R"({"runner_id":")" + kRunner + R"(","name":"r","status":"busy"})",
       "missing field `approvals_pending`"},
      {R"({"runner_id":")" + kRunner + R"(","name":"r","status":"busy","approvals_pending":null})",
       "invalid type: unit value, expected u64"},
      {R"({"runner_id":")" + kRunner + R"(","name":"r","status":"offline","approvals_pending":0})",
       "unknown variant `offline`, expected one of `idle`, `busy`, `reconnecting`, "
       "`awaiting_reauth`, `ended`, `disconnected`"},
      {R"({"runner_id":")" + kRunner +
           R"(","name":"r","status":{"reconnecting":null},"approvals_pending":2})",
       "{\"runner_id\":\"" + kRunner +
           R"(","name":"r","status":"reconnecting",)"
           R"("connected":false,"current_run":null,"approvals_pending":2,"last_heartbeat":null,)"
           R"("consecutive_bootstrap_failures":0})"},
      {runner(R"(,"connected":null)"), "invalid type: unit value, expected a boolean"},
      {runner(R"(,"consecutive_bootstrap_failures":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"runner_id":")" + kRunner + R"(","name":"r","status":"busy","approvals_pending":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"runner_id":")" + kRunner + R"(","name":"r","status":"busy","approvals_pending":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {runner(R"(,"current_run":)" + current),
       [&] {
         // Swaps the null of the base text for the full record. The 18 is the length of the
         // replaced text, 13 for the quoted name, 1 for the colon and 4 for null, so it must
         // change if that text does.
         std::string w = kRunnerWritten;
         w.replace(w.find(R"("current_run":null)"), 18, R"("current_run":)" + current_written);
         return w;
       }()},
      {runner(R"(,"current_run":{"run_id":")" + kRun + R"("})"), "missing field `status`"},
      {runner(R"(,"current_run":[")" + kRun + R"(",null,"s","2026-01-02T03:04:05Z"])"),
       "invalid length 4, expected struct CurrentRunSummary with 5 elements"},
      // An empty observability object is a present record.
      {runner(R"(,"observability":{})"), written_with("", R"(,"observability":{})")},
      {runner(R"(,"observability":{"last_exec_command":{"command":"ls"},"model":"m"})"),
       written_with("", R"(,"observability":{"model":"m"})")},
      {runner(R"(,"observability":["2026-01-02T03:04:05Z",null,null,4294967295])"),
       written_with(
           "",
           R"(,"observability":{"last_event_at":"2026-01-02T03:04:05Z","agent_pid":4294967295})")},
      {runner(R"(,"observability":[null,null,null,null,null,null,null,null,null])"),
       "trailing characters"},
      {runner(R"(,"observability":{"turn_count":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {runner(R"(,"observability":{"tokens":{"input":1,"output":2}})"), "missing field `total`"},
      {runner(R"(,"observability":{"tokens":{"input":1,"output":2,"total":-3}})"),
       "invalid value: integer `-3`, expected u64"},
      // The members after the first twelve: read back as written, absent and
      // null as none.
      {runner(R"(,"chat_turns":[")" + kRun + R"("],"end_reason":"auth: refresh_token_replayed")"),
       written_with(
           "", R"(,"chat_turns":[")" + kRun + R"("],"end_reason":"auth: refresh_token_replayed")")},
      {runner(R"(,"chat_turns":null,"end_reason":null)"), kRunnerWritten},
      {runner(R"(,"chat_turns":[")" + kRun + R"("],"chat_turns_awaiting_approval":[")" + kRun +
              R"("])"),
       written_with("", R"(,"chat_turns":[")" + kRun + R"("],"chat_turns_awaiting_approval":[")" +
                            kRun + R"("])")},
      {runner(R"(,"chat_turns":[])"), kRunnerWritten},
      {runner(R"(,"chat_turns":["x"])"), "UUID parsing failed: invalid character: found `x` at 1"},
      {runner(R"(,"last_session_open":"2026-01-02T03:04:05.1Z")"),
       written_with(R"(,"last_session_open":"2026-01-02T03:04:05.100Z")", "")},
      // The array form: nine to sixteen elements.
      {R"([")" + kRunner + R"(","r",null,null,"busy",false,null,2,null])", kRunnerWritten},
      {R"([")" + kRunner + R"(","r",null,null,"busy",false,null,2,null,null,0,null])",
       kRunnerWritten},
      {R"([")" + kRunner + R"(","r",null,null,"busy",false,null,2])",
       "invalid length 8, expected struct RunnerStatusSnapshot with 16 elements"},
      // The project and the pod may be left out of a short array too: the fault
      // is at the first member that may not.
      {R"([")" + kRunner + R"(","r"])",
       "invalid length 4, expected struct RunnerStatusSnapshot with 16 elements"},
      {R"([")" + kRunner + R"(","r",null,null,"busy",false,null,2,null,null,0,null,[],null])",
       kRunnerWritten},
      {R"([")" + kRunner + R"(","r",null,null,"busy",false,null,2,null,null,0,null,null,"gone"])",
       written_with("", R"(,"end_reason":"gone")")},
      // The fifteenth is the refused endings, a list.
      {R"([")" + kRunner + R"(","r",null,null,"busy",false,null,2,null,null,0,null,[],null,1])",
       "invalid type: integer `1`, expected a sequence"},
      {R"([")" + kRunner + R"(","r",null,null,"busy",false,null,2,null,null,0,null,[],null,[]])",
       kRunnerWritten},
      // The sixteenth is the chat turns waiting for approval, a list.
      {R"([")" + kRunner + R"(","r",null,null,"busy",false,null,2,null,null,0,null,[],null,[],1])",
       "invalid type: integer `1`, expected a sequence"},
      {R"([")" + kRunner +
           R"(","r",null,null,"busy",false,null,2,null,null,0,null,[],null,[],[],1])",
       "trailing characters"},
  };
  for (const auto& c : cases) {
    // Adds the input text to a failure's output, since the cases share one assertion; the loop
    // goes on after a mismatch and reports the others too.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rewrite<RunnerStatusSnapshot>(c.text), c.expected);
  }
}

TEST(RunnerStatusTest, WireNames) {
  // The cast relies on the status values running from 0 without gaps, one for each entry of the
  // name table. Each name must lead back to the value it came from.
  for (std::size_t i = 0; i < kRunnerStatusNames.size(); ++i) {
    auto status = static_cast<RunnerStatus>(i);
    EXPECT_EQ(parse_runner_status(wire_name(status)), status);
  }
  // Names are matched with their case: the wire form is idle, so a capital letter gives no status
  // instead of a near match.
  EXPECT_EQ(parse_runner_status("Idle"), std::nullopt);
}

}  // namespace runner_status_test
}  // namespace korvel::ipc
