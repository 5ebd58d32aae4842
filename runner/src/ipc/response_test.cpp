// Reading and writing replies, in the daemon's revision and the desktop's.
#include "ipc/response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/record_test_util.h"

namespace korvel::ipc {
namespace response_test {

using testing::without_position;

// Pins the reply format from both sides: the exact line serialize_response writes, and what
// deserialize_response accepts or how it words a refusal. The two round-trip tests hold a built
// Response against its line, then read that line back and compare the values. The two reading
// tests send other spellings and broken lines through read_back, which turns success and failure
// alike into one string to compare. Values and expected lines are built from the same ids, time
// and snapshot, so a change to one of these helpers needs the matching change in its text.
const std::string kA = "11111111-2222-4333-8444-555555555555";
const std::string kB = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const util::Timestamp kT = util::Timestamp::from_unix(1767323045);  // 2026-01-02T03:04:05Z
// Takes the parsed value without a check, so it must be given a well-formed id such as kA or kB.
util::Uuid uuid(const std::string& s) { return *util::Uuid::parse(s); }

// The tail of the daemon's unknown-variant fault, in table order. The column is left out because
// each case adds its own.
constexpr std::string_view kNine =
    "expected one of `status`, `config`, `runs`, `run`, `approvals`, `doctor`, `ack`, `error`, "
    "`status_delta`";

// Gives the fault's message, or the reply written again. Writing it again shows the normal form:
// members the reader skipped are gone and the order is the writer's own. The same revision is used
// both ways, so a desktop status loses its pools here.
std::string read_back(std::string_view line, Revision revision = Revision::kDaemon) {
  auto r = deserialize_response(line, revision);
  if (!r.ok()) return r.error().message();
  return serialize_response(*r, revision);
}

// One runner and one pool with a single holder, so that each list in the line has an element.
// Fields not set here keep their defaults, and kSnapshot spells those out: status "idle", counts
// of 0, healthy true.
StatusSnapshot snapshot() {
  StatusSnapshot s;
  // The empty last member leaves no trace in the line, whereas the runner's missing current_run is
  // written as null.
  s.daemon = DaemonInfo{"https://c.example", true, 12, std::nullopt};
  RunnerStatusSnapshot r;
  r.runner_id = uuid(kA);
  r.name = "a";
  s.runners.push_back(r);
  PoolSnapshot p;
  p.workdir_name = "w";
  p.pool_size = 1;
  p.holders.push_back(uuid(kB));
  s.pools.push_back(p);
  return s;
}

// The text of snapshot() as the daemon writes it. It is built from kA and kB when the program
// starts, and constants in one source file are set up from top to bottom, so it must stay below
// them. DesktopReadingRules cuts it at ,"pools", which relies on pools being the last member.
const std::string kSnapshot =
    R"({"daemon":{"cloud_url":"https://c.example","connected":true,"uptime_secs":12},"runners":[{"runner_id":")" +
    kA +
    R"(","name":"a","status":"idle","connected":false,"current_run":null,"approvals_pending":0,"last_heartbeat":null,"consecutive_bootstrap_failures":0}],"pools":[{"workdir_name":"w","pool_size":1,"busy":0,"live":0,"holders":[")" +
    kB + R"("],"queue":[],"healthy":true,"unhealthy_reason":null}]})";
// The text of the summary that daemon_replies builds. The absent work_item_id, ended_at and title
// appear as null, unlike the chat replies' optional members, which are left out.
const std::string kSummary =
    R"({"run_id":")" + kB +
    R"(","work_item_id":null,"status":"completed","started_at":"2026-01-02T03:04:05Z","ended_at":null,"title":null})";

// A reply and the one line it must be written as. Both directions are checked with it, so the line
// has to be in the writer's own form.
struct Written {
  Response response;
  std::string line;
};

// Each of the nine daemon replies at least once, with a second case for runs, run and error: an
// empty list, a shortened event list and a handler failure.
std::vector<Written> daemon_replies() {
  RunSummary summary;
  summary.run_id = uuid(kB);
  summary.status = "completed";
  summary.started_at = kT;
  // runner_id is left unset on purpose of the expected line, which shows it as the all-zero id
  // instead of leaving it out.
  ApprovalRecord approval;
  approval.approval_id = "ap";
  approval.run_id = uuid(kB);
  approval.kind = ApprovalKind::NetworkAccess;
  // Given with "url" before "a" but expected the other way round, since nlohmann::json keeps
  // object members in key order.
  approval.payload = nlohmann::json::parse(R"({"url":"x","a":1})");
  approval.requested_at = kT;
  approval.status = ApprovalResolved{ApprovalDecision::AcceptForSession, ApprovalSource::Local, kT};
  // For a run, false and 0 leave out "truncated" and "events_left_out", while true and 3 write
  // both. The handler failure is built from "cause" with the context "reading config at /x", and
  // the message carries the context alone.
  return {
      {response::Status{snapshot()}, R"({"result":"status","data":)" + kSnapshot + "}"},
      {response::Config{nlohmann::json::parse(R"({"version":1,"daemon":{"cloud_url":"u"}})")},
       R"({"result":"config","data":{"daemon":{"cloud_url":"u"},"version":1}})"},
      {response::Runs{{summary, summary}},
       R"({"result":"runs","data":[)" + kSummary + "," + kSummary + "]}"},
      {response::Runs{}, R"({"result":"runs","data":[]})"},
      {response::Run{
           RunDetail{summary,
                     {nlohmann::json::parse(R"({"kind":"footer","ts":"t","error":null})")},
                     false,
                     0}},
       R"({"result":"run","data":{"summary":)" + kSummary +
           R"(,"events":[{"error":null,"kind":"footer","ts":"t"}]}})"},
      {response::Run{RunDetail{summary, {}, true, 3}},
       R"({"result":"run","data":{"summary":)" + kSummary +
           R"(,"events":[],"truncated":true,"events_left_out":3}})"},
      {response::Approvals{{approval}},
       R"({"result":"approvals","data":[{"approval_id":"ap","runner_id":"00000000-0000-0000-0000-000000000000","run_id":")" +
           kB +
           R"(","kind":"network_access","payload":{"a":1,"url":"x"},"reason":null,"requested_at":"2026-01-02T03:04:05Z","expires_at":null,"status":{"resolved":{"decision":"accept_for_session","source":"local","decided_at":"2026-01-02T03:04:05Z"}}}]})"},
      {response::Doctor{Report{{Check{"codex-auth", true, "ok", false}}}},
       R"({"result":"doctor","data":{"checks":[{"name":"codex-auth","ok":true,"detail":"ok","blocker":false}]}})"},
      {response::Ack{}, R"({"result":"ack"})"},
      {response::Error{invalid_request_error("trailing characters at line 1 column 3")},
       R"({"result":"error","data":{"code":400,"message":"invalid request: trailing characters at line 1 column 3"}})"},
      {response::Error{handler_failure_error(Error("cause").context("reading config at /x"))},
       R"({"result":"error","data":{"code":500,"message":"reading config at /x"}})"},
      {response::StatusDelta{snapshot()}, R"({"result":"status_delta","data":)" + kSnapshot + "}"},
  };
}

// Uses the default revision throughout, so the snapshots keep their pools in both directions.
TEST(ResponseTest, DaemonRepliesAreWrittenAndReadBack) {
  for (const auto& c : daemon_replies()) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(serialize_response(c.response), c.line);
    auto back = deserialize_response(c.line);
    ASSERT_TRUE(back.ok()) << back.error().message();
    // Compares the values as well as the text, because a field that is neither written nor read
    // would not show in the line.
    EXPECT_EQ(*back, c.response);
  }
}

struct ReadCase {
  std::string line;
  std::string expected;  // the reply written back, or the fault
};

// Covers the shape of the reply (either member order, array form, missing and repeated members)
// and then the payloads. A code of 1.5 is an invalid type, but 9223372036854775808, one above the
// i64 maximum, is an invalid value. An error's data may be the array [-1,"m"], while a run's may
// not.
TEST(ResponseTest, ReadingRules) {
  // The last two cases mark the nesting limit. The reply's own object counts as a level, so 126
  // arrays make 127 levels and pass, while 127 arrays make 128 and fail. The text before the first
  // bracket is 26 characters long, which puts the 127th bracket at column 153, where the fault is
  // reported.
  const std::vector<ReadCase> cases = {
      {R"({"result":"ack"})", R"({"result":"ack"})"},
      {R"({"result":"ack","data":null})", R"({"result":"ack"})"},
      {R"({"data":null,"result":"ack","extra":[1]})", R"({"result":"ack"})"},
      {R"(["ack",null])", R"({"result":"ack"})"},
      {R"({"result":"ack","data":{}})",
       "invalid type: map, expected unit variant Response::Ack at line 1 column 25"},
      {R"(["ack"])",
       "invalid length 1, expected adjacently tagged enum Response at line 1 column 7"},
      {R"([])", "invalid length 0, expected adjacently tagged enum Response at line 1 column 2"},
      {R"({"result":"status"})", "missing field `data` at line 1 column 19"},
      {R"({"data":1})", "missing field `result` at line 1 column 10"},
      {R"({"result":"ack","result":"ack"})", "duplicate field `result` at line 1 column 24"},
      {R"({"result":"config","data":1,"data":2})", "duplicate field `data` at line 1 column 34"},
      {R"({"result":"Status","data":{}})",
       "unknown variant `Status`, " + std::string(kNine) + " at line 1 column 18"},
      // The desktop's replies are unknown to the daemon's clients.
      {R"({"result":"chat_started","data":{}})",
       "unknown variant `chat_started`, " + std::string(kNine) + " at line 1 column 24"},
      // Payload before the reply's name reads the same.
      {R"({"data":)" + kSnapshot + R"(,"result":"status_delta"})",
       R"({"result":"status_delta","data":)" + kSnapshot + "}"},
      {R"(["status",)" + kSnapshot + "]", R"({"result":"status","data":)" + kSnapshot + "}"},
      {R"({"result":"error","data":{"message":"m","code":-32000}})",
       R"({"result":"error","data":{"code":-32000,"message":"m"}})"},
      {R"({"result":"error","data":[-1,"m"]})",
       R"({"result":"error","data":{"code":-1,"message":"m"}})"},
      {R"({"result":"error","data":{"code":1.5,"message":"m"}})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 36"},
      {R"({"result":"error","data":{"code":9223372036854775808,"message":"m"}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 52"},
      {R"({"result":"error","data":{"code":400}})", "missing field `message` at line 1 column 37"},
      {R"({"result":"config","data":null})", R"({"result":"config","data":null})"},
      {R"({"result":"run","data":[)" + kSummary + ",[]]}",
       "invalid type: sequence, expected struct variant Response::Run"},
      {R"({"result":"run","data":{"summary":)" + kSummary + R"(,"events":null}})",
       "invalid type: unit value, expected a sequence"},
      {R"({"result":"run","data":{"events":[]}})", "missing field `summary`"},
      {R"({"result":"runs","data":{}})", "invalid type: map, expected a sequence"},
      {R"({"result":"approvals","data":[{"approval_id":"a"}]})", "missing field `run_id`"},
      {R"({"result":"ack"} )", R"({"result":"ack"})"},
      {R"({"result":"ack"}x)", "trailing characters at line 1 column 17"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"result":"config","data":)" + std::string(126, '[') + std::string(126, ']') + "}",
       R"({"result":"config","data":)" + std::string(126, '[') + std::string(126, ']') + "}"},
      {R"({"result":"config","data":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded at line 1 column 153"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Whether the position counts is decided by the expected text: with " at line " in it the
    // column must match too. Replies written back have no such text either, so they also pass
    // through without_position and have to come out unchanged.
    std::string got = read_back(c.line);
    // Faults inside the payload's records: their wording, not their column.
    if (c.expected.find(" at line ") == std::string::npos) got = without_position(got);
    EXPECT_EQ(got, c.expected);
  }
}

// Optional members are tried both present and absent, and an absent one must vanish from the line.
// A required payload stays even when it is null.
TEST(ResponseTest, DesktopChatRepliesAreWrittenAndReadBack) {
  using namespace response;
  // Pieces of the expected lines. The first two are whole members, name included; the last is only
  // a quoted time, because its member name differs from reply to reply.
  const std::string s = "\"chat_session_id\":\"" + kA + "\"";
  const std::string m = "\"message_id\":\"" + kB + "\"";
  const std::string at = "\"2026-01-02T03:04:05Z\"";
  // bridge_seq is tried at 18446744073709551615, the largest u64, which a reader going through a
  // signed or floating type would not bring back exactly. The payloads null and 5 show that it
  // need not be an object.
  const std::vector<Written> cases = {
      {ChatStarted{uuid(kA), "th", "se", kT},
       R"({"result":"chat_started","data":{)" + s +
           R"(,"local_thread_id":"th","local_session_id":"se","started_at":)" + at + "}}"},
      {ChatStarted{uuid(kA), "th", std::nullopt, kT},
       R"({"result":"chat_started","data":{)" + s + R"(,"local_thread_id":"th","started_at":)" +
           at + "}}"},
      {ChatMessageStarted{uuid(kA), uuid(kB), "t1", kT},
       R"({"result":"chat_message_started","data":{)" + s + "," + m +
           R"(,"turn_id":"t1","started_at":)" + at + "}}"},
      {ChatEvent{uuid(kA), 18446744073709551615ull, "delta",
                 nlohmann::json::parse(R"({"z":1,"a":"x"})")},
       R"({"result":"chat_event","data":{)" + s +
           R"(,"bridge_seq":18446744073709551615,"kind":"delta","payload":{"a":"x","z":1}}})"},
      {ChatApprovalRequest{uuid(kA), "la", ApprovalKind::FileChange, nullptr, "why", kT},
       R"({"result":"chat_approval_request","data":{)" + s +
           R"(,"local_approval_id":"la","kind":"file_change","payload":null,"reason":"why","expires_at":)" +
           at + "}}"},
      {ChatApprovalRequest{uuid(kA), "la", ApprovalKind::Other, 5, std::nullopt, std::nullopt},
       R"({"result":"chat_approval_request","data":{)" + s +
           R"(,"local_approval_id":"la","kind":"other","payload":5}})"},
      {ChatMessageCompleted{uuid(kA), uuid(kB), std::nullopt, "answer", "completed", kT},
       R"({"result":"chat_message_completed","data":{)" + s + "," + m +
           R"(,"assistant_message":"answer","status":"completed","completed_at":)" + at + "}}"},
      {ChatFailed{uuid(kA), "agent_crash", "boom", kT},
       R"({"result":"chat_failed","data":{)" + s +
           R"(,"code":"agent_crash","detail":"boom","failed_at":)" + at + "}}"},
      {ChatClosed{uuid(kA), kT},
       R"({"result":"chat_closed","data":{)" + s + R"(,"closed_at":)" + at + "}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(serialize_response(c.response, Revision::kDesktop), c.line);
    // The revision must be named here: under the default one, the chat names are unknown variants.
    auto back = deserialize_response(c.line, Revision::kDesktop);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, c.response);
  }
}

// The same reading rules for the chat replies' records, plus the two points where the revisions
// differ: the unknown-variant fault lists all sixteen names, and a status drops its pools.
TEST(ResponseTest, DesktopReadingRules) {
  const std::string s = "\"chat_session_id\":\"" + kA + "\"";
  const std::string started = R"("started_at":"2026-01-02T03:04:05Z")";
  // In the last case the cut at ,"pools" also takes off the snapshot's closing brace, so the "}}"
  // added after it closes the snapshot and then the reply.
  const std::vector<ReadCase> cases = {
      {R"({"result":"chat_started","data":{)" + s +
           R"(,"local_thread_id":"t","local_session_id":null,)" + started + "}}",
       R"({"result":"chat_started","data":{)" + s + R"(,"local_thread_id":"t",)" + started + "}}"},
      {R"({"data":{"x":[1],)" + started + "," + s +
           R"(,"local_thread_id":"t"},"result":"chat_started"})",
       R"({"result":"chat_started","data":{)" + s + R"(,"local_thread_id":"t",)" + started + "}}"},
      {R"({"result":"chat_started","data":{)" + s + "," + started + "}}",
       "missing field `local_thread_id`"},
      {R"({"result":"chat_started","data":[")" + kA + R"(","t",null,"2026-01-02T03:04:05Z"]})",
       "invalid type: sequence, expected struct variant Response::ChatStarted"},
      {R"({"result":"chat_started","data":{)" + s + "," + s + "}}",
       "duplicate field `chat_session_id`"},
      {R"({"result":"chat_event","data":{)" + s + R"(,"bridge_seq":-1,"kind":"k","payload":1}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"result":"chat_event","data":{)" + s + R"(,"bridge_seq":1.5,"kind":"k","payload":1}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"result":"chat_event","data":{)" + s + R"(,"bridge_seq":1,"kind":"k"}})",
       "missing field `payload`"},
      {R"({"result":"chat_approval_request","data":{)" + s +
           R"(,"local_approval_id":"l","kind":"shell","payload":{}}})",
       "unknown variant `shell`, expected one of `command_execution`, `file_change`, "
       "`network_access`, `other`"},
      {R"({"result":"chat_closed","data":{)" + s + R"(,"closed_at":"soon"}})",
       "input contains invalid characters"},
      {R"({"result":"chat_closed"})", "missing field `data`"},
      {R"({"result":"chat_nope","data":{}})",
       "unknown variant `chat_nope`, expected one of `status`, `config`, `runs`, `run`, "
       "`approvals`, "
       "`doctor`, `ack`, `error`, `status_delta`, `chat_started`, `chat_message_started`, "
       "`chat_event`, `chat_approval_request`, `chat_message_completed`, `chat_failed`, "
       "`chat_closed`"},
      // The desktop's snapshot has no pools: read over, never written.
      {R"({"result":"status","data":)" + kSnapshot + "}",
       R"({"result":"status","data":)" + kSnapshot.substr(0, kSnapshot.find(R"(,"pools")")) + "}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The position is stripped in every case, so these cases check wording only; exact columns are
    // checked in ReadingRules.
    EXPECT_EQ(without_position(read_back(c.line, Revision::kDesktop)), c.expected);
  }
}

}  // namespace response_test
}  // namespace korvel::ipc
