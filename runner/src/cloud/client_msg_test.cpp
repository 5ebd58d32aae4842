/*
 * Pins the exact JSON text of the messages a runner sends, so a change of member name, order, null
 * handling or number form shows up as a failed comparison. golden_cases pairs messages with their
 * full text; one test compares them through body_text, and another uses the same list to prove
 * that each variant has a case. The remaining tests look at single members for what the table does
 * not spread out: time fractions, UUID form, enumeration spellings, tags and the 32-bit limit of a
 * batched seq. Identifiers and times come from shared helpers, and the macros repeat their
 * expected text.
 */
#include "cloud/client_msg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/protocol_test_support.h"
#include "util/json/dom.h"

namespace korvel::cloud {
namespace client_msg_test {

using namespace testing;  // NOLINT
using M = ClientMsg;
using nlohmann::json;

// These are macros because the compiler joins adjacent string literals, which lets them sit
// between the raw pieces of an expected text; a constant could not. The JSON quotes are part of
// each macro, so the raw pieces around it must not add their own. The text has to match uuid_a(),
// uuid_b() and time_a().
#define UA "\"67e55044-10b1-426f-9247-bb680e5fe0c8\""
#define UB "\"a1a2a3a4-b1b2-c1c2-d1d2-d3d4d5d6d7d8\""
#define TS "\"2024-05-06T07:08:09Z\""

std::string body_text(const ClientMsg& msg) {
  auto r = serialize_client_msg(msg);
  if (!r.ok()) {
    // ADD_FAILURE is used since the fatal ASSERT macros need a function returning void. The empty
    // string returned next lets the caller's comparison fail too, and the loop goes on to the next
    // case.
    ADD_FAILURE() << r.error().to_string();
    return "";
  }
  // The full name is needed: plain json means the nlohmann type here, because of the using
  // declaration above.
  return korvel::json::dump(*r);
}

// text is the complete expected output, not a fragment, so an extra member fails as surely as a
// missing one.
struct Golden {
  const char* name;
  ClientMsg msg;
  std::string text;
};

// Builds the list anew on each call. Messages are filled by position, so the values must follow
// the order in which client_msg.h declares the fields; the expected texts instead list members by
// name. A new variant needs at least one entry here, and one for each state of its optional fields
// is worth having.
std::vector<Golden> golden_cases() {
  const util::Uuid a = uuid_a();
  const util::Uuid b = uuid_b();
  const util::Timestamp t = time_a();
  std::vector<MirroredRunEvent> two_events;
  // The largest seq comes first and 1 second, so the case would fail if the writer sorted the
  // batch. Both fit in 32 bits, which is what makes dereferencing the results without a check
  // acceptable.
  two_events.push_back(*MirroredRunEvent::from_seq(4294967295u, "k2", nullptr));
  // The double braces make an object: a list of pairs that start with a string is read by the
  // library as members, giving {"x":"y"}.
  two_events.push_back(*MirroredRunEvent::from_seq(1, "k1", json{{"x", "y"}}));
  // Cases come in pairs where a field is optional. For hello, without values in_flight_run reads
  // null and project_slug is gone; with values both appear, project_slug between os and
  // protocol_version. An empty model and a zero TokenUsage show that presence alone decides. In
  // the nested payload, z is given before a but written after it, and {true, nullptr} becomes an
  // array since its first element is not a string.
  return {
      {"hello without project or run",
       M::Hello{a, "0.1.23-rc.7", "linux", "x86_64", RunnerStatus::Idle, std::nullopt, 4,
                std::nullopt},
       R"({"arch":"x86_64","in_flight_run":null,"os":"linux","protocol_version":4,"runner_id":)" UA
       R"(,"status":"idle","type":"hello","version":"0.1.23-rc.7"})"},
      {"hello with project and run",
       M::Hello{a, "0.1.23-rc.7", "linux", "x86_64", RunnerStatus::Busy, b, 4, "PRJ"},
       R"({"arch":"x86_64","in_flight_run":)" UB
       R"(,"os":"linux","project_slug":"PRJ","protocol_version":4,"runner_id":)" UA
       R"(,"status":"busy","type":"hello","version":"0.1.23-rc.7"})"},
      {"heartbeat without run", M::Heartbeat{t, RunnerStatus::Reconnecting, std::nullopt},
       R"({"in_flight_run":null,"status":"reconnecting","ts":)" TS R"(,"type":"heartbeat"})"},
      {"accept with an empty workspace state", M::Accept{a, WorkspaceState{}},
       R"({"run_id":)" UA
       R"(,"type":"accept","workspace_state":{"branch":null,"dirty":false,"head":null}})"},
      {"accept with a full workspace state", M::Accept{a, WorkspaceState{"main", true, "abc123"}},
       R"({"run_id":)" UA
       R"(,"type":"accept","workspace_state":{"branch":"main","dirty":true,"head":"abc123"}})"},
      {"run_queued at position 0", M::RunQueued{a, 0},
       R"({"queue_position":0,"run_id":)" UA R"(,"type":"run_queued"})"},
      {"run_started without model", M::RunStarted{a, "th", t, std::nullopt},
       R"({"run_id":)" UA R"(,"started_at":)" TS R"(,"thread_id":"th","type":"run_started"})"},
      {"run_started with an empty model", M::RunStarted{a, "th", t, ""},
       R"({"model":"","run_id":)" UA R"(,"started_at":)" TS
       R"(,"thread_id":"th","type":"run_started"})"},
      {"run_event with the largest seq and a nested payload",
       M::RunEvent{a, 18446744073709551615ull, "agent_message",
                   json{{"z", 1}, {"a", {true, nullptr}}}},
       R"({"kind":"agent_message","payload":{"a":[true,null],"z":1},"run_id":)" UA
       R"(,"seq":18446744073709551615,"type":"run_event"})"},
      {"run_events with no events", M::RunEvents{a, {}},
       R"({"events":[],"run_id":)" UA R"(,"type":"run_events"})"},
      {"run_events keep their order", M::RunEvents{a, two_events},
       R"({"events":[{"kind":"k2","payload":null,"seq":4294967295},{"kind":"k1","payload":{"x":"y"},"seq":1}],"run_id":)" UA
       R"(,"type":"run_events"})"},
      {"approval_request without reason or expiry",
       M::ApprovalRequest{a, b, ApprovalKind::CommandExecution, json{{"command", "ls"}},
                          std::nullopt, std::nullopt},
       R"({"approval_id":)" UB
       R"(,"expires_at":null,"kind":"command_execution","payload":{"command":"ls"},"reason":null,"run_id":)" UA
       R"(,"type":"approval_request"})"},
      {"approval_request with reason and expiry",
       M::ApprovalRequest{a, b, ApprovalKind::NetworkAccess, json::object(), "why", t},
       R"({"approval_id":)" UB R"(,"expires_at":)" TS
       R"(,"kind":"network_access","payload":{},"reason":"why","run_id":)" UA
       R"(,"type":"approval_request"})"},
      {"run_awaiting_reauth without detail", M::RunAwaitingReauth{a, std::nullopt},
       R"({"detail":null,"run_id":)" UA R"(,"type":"run_awaiting_reauth"})"},
      {"run_completed without tokens or model",
       M::RunCompleted{a, json{{"ok", true}}, t, std::nullopt, std::nullopt},
       R"({"done_payload":{"ok":true},"ended_at":)" TS R"(,"run_id":)" UA
       R"(,"type":"run_completed"})"},
      {"run_completed with zero tokens and a model",
       M::RunCompleted{a, nullptr, t, TokenUsage{}, "m"},
       R"({"done_payload":null,"ended_at":)" TS R"(,"model":"m","run_id":)" UA
       R"(,"tokens":{"input":0,"output":0,"total":0},"type":"run_completed"})"},
      {"run_paused with tokens",
       M::RunPaused{a, json::object(), t, TokenUsage{1, 2, 3}, std::nullopt},
       R"({"paused_at":)" TS R"(,"payload":{},"run_id":)" UA
       R"(,"tokens":{"input":1,"output":2,"total":3},"type":"run_paused"})"},
      {"run_paused without tokens or model",
       M::RunPaused{a, json::array(), t, std::nullopt, std::nullopt},
       R"({"paused_at":)" TS R"(,"payload":[],"run_id":)" UA R"(,"type":"run_paused"})"},
      {"run_failed without detail, tokens or model",
       M::RunFailed{a, FailureReason::Timeout, std::nullopt, t, std::nullopt, std::nullopt},
       R"({"detail":null,"ended_at":)" TS R"(,"reason":"timeout","run_id":)" UA
       R"(,"type":"run_failed"})"},
      {"run_failed with everything",
       M::RunFailed{a, FailureReason::AssignRejectedBusy, "busy", t, TokenUsage{5, 6, 11}, "m"},
       R"({"detail":"busy","ended_at":)" TS
       R"(,"model":"m","reason":"assign_rejected_busy","run_id":)" UA
       R"(,"tokens":{"input":5,"output":6,"total":11},"type":"run_failed"})"},
      {"run_cancelled without tokens or model", M::RunCancelled{a, t, std::nullopt, std::nullopt},
       R"({"cancelled_at":)" TS R"(,"run_id":)" UA R"(,"type":"run_cancelled"})"},
      {"run_cancelled with tokens and model", M::RunCancelled{a, t, TokenUsage{0, 0, 0}, "m"},
       R"({"cancelled_at":)" TS R"(,"model":"m","run_id":)" UA
       R"(,"tokens":{"input":0,"output":0,"total":0},"type":"run_cancelled"})"},
      {"run_resumed", M::RunResumed{a, "th", 1500},
       R"({"elapsed_ms":1500,"run_id":)" UA R"(,"thread_id":"th","type":"run_resumed"})"},
      {"chat_started without session", M::ChatStarted{a, "lt", std::nullopt, t},
       R"({"chat_session_id":)" UA
       R"(,"local_session_id":null,"local_thread_id":"lt","started_at":)" TS
       R"(,"type":"chat_started"})"},
      {"chat_message_started without turn", M::ChatMessageStarted{a, b, std::nullopt, t},
       R"({"chat_session_id":)" UA R"(,"message_id":)" UB R"(,"started_at":)" TS
       R"(,"turn_id":null,"type":"chat_message_started"})"},
      {"chat_event", M::ChatEvent{a, 9, "delta", "text"},
       R"({"bridge_seq":9,"chat_session_id":)" UA
       R"(,"kind":"delta","payload":"text","type":"chat_event"})"},
      {"chat_approval_request without reason or expiry",
       M::ChatApprovalRequest{a, "la", ApprovalKind::FileChange, json::array({1}), std::nullopt,
                              std::nullopt},
       R"({"chat_session_id":)" UA
       R"(,"expires_at":null,"kind":"file_change","local_approval_id":"la","payload":[1],"reason":null,"type":"chat_approval_request"})"},
      {"chat_message_completed", M::ChatMessageCompleted{a, b, "t1", "done", "completed", t},
       R"({"assistant_message":"done","chat_session_id":)" UA R"(,"completed_at":)" TS
       R"(,"message_id":)" UB
       R"(,"status":"completed","turn_id":"t1","type":"chat_message_completed"})"},
      {"chat_message_completed without turn or answer",
       M::ChatMessageCompleted{a, b, std::nullopt, std::nullopt, "cancelled", t},
       R"({"assistant_message":null,"chat_session_id":)" UA R"(,"completed_at":)" TS
       R"(,"message_id":)" UB
       R"(,"status":"cancelled","turn_id":null,"type":"chat_message_completed"})"},
      {"chat_failed without detail", M::ChatFailed{a, "agent_crash", std::nullopt, t},
       R"({"chat_session_id":)" UA R"(,"code":"agent_crash","detail":null,"failed_at":)" TS
       R"(,"type":"chat_failed"})"},
      {"chat_closed", M::ChatClosed{a, t},
       R"({"chat_session_id":)" UA R"(,"closed_at":)" TS R"(,"type":"chat_closed"})"},
      {"bye", M::Bye{"shutdown"}, R"({"reason":"shutdown","type":"bye"})"},
      {"empty texts are written as they are", M::Bye{""}, R"({"reason":"","type":"bye"})"},
  };
}

TEST(ClientMsgTest, WritesGoldenText) {
  for (const Golden& c : golden_cases()) {
    SCOPED_TRACE(c.name);
    // Compares text rather than parsed JSON, because parsing would hide differences in member
    // order and spacing.
    EXPECT_EQ(body_text(c.msg), c.text);
  }
}

TEST(ClientMsgTest, GoldenCasesCoverEveryVariant) {
  // One flag per tag, indexed by the variant's position. A variant without a golden case leaves
  // its flag false, and the failure prints its tag.
  std::vector<bool> seen(kClientMsgTags.size());
  for (const Golden& c : golden_cases()) seen[c.msg.value.index()] = true;
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << kClientMsgTags[i];
}

// The fraction grows in steps of three digits: none, 3, 6 or 9, taking the shortest that loses
// nothing. So 120'000'000 ns gives .120 rather than .12, and 1'500 ns needs all nine digits,
// .000001500, as six would drop the 500.
TEST(ClientMsgTest, WritesTimesWithTheFewestFractionDigits) {
  struct Case {
    std::uint32_t nanos;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{0, "2024-05-06T07:08:09Z"},
                                         {120'000'000, "2024-05-06T07:08:09.120Z"},
                                         {1'000, "2024-05-06T07:08:09.000001Z"},
                                         {1'500, "2024-05-06T07:08:09.000001500Z"}}) {
    SCOPED_TRACE(c.want);
    // chat_closed serves as the carrier because, apart from an id, it holds nothing but one time.
    auto r = serialize_client_msg(M::ChatClosed{uuid_a(), time_a(c.nanos)});
    ASSERT_TRUE(r.ok());
    // Indexing a json object that can be modified yields null for a missing member, so a renamed
    // field shows up as a mismatch.
    EXPECT_EQ((*r)["closed_at"], c.want);
  }
}

TEST(ClientMsgTest, WritesUuidsLowerCaseHyphenated) {
  // The same identifier as uuid_a(), but in upper case and within braces, so the comparison shows
  // that the output form does not depend on how the id was written when parsed.
  auto id = util::Uuid::parse("{67E55044-10B1-426F-9247-BB680E5FE0C8}");
  ASSERT_TRUE(id.ok());
  auto r = serialize_client_msg(M::RunQueued{*id, 3});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["run_id"], std::string(kUuidA));
}

// Each list is walked by index and the index is cast to the enumeration, so the spellings must
// stand in the numeric order of the enumerators, counted from 0. The loops stop at the end of the
// lists: an enumerator added later is tested only once its spelling is added here.
TEST(ClientMsgTest, WritesEveryEnumerationSpelling) {
  const std::vector<std::string> reasons = {
      "workspace_setup", "git_auth",           "network",        "codex_crash",
      "agent_crash",     "max_turns",          "timeout",        "internal",
      "cancelled",       "resume_unavailable", "daemon_restart", "assign_rejected_busy"};
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    // run_failed is the message that carries a FailureReason. The empty braces leave detail,
    // tokens and model without a value.
    auto r = serialize_client_msg(
        M::RunFailed{uuid_a(), static_cast<FailureReason>(i), {}, time_a(), {}, {}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)["reason"], reasons[i]);
  }
  const std::vector<std::string> statuses = {"idle", "busy", "reconnecting", "awaiting_reauth"};
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // Heartbeat carries the status with few other fields; hello writes it through the same
    // wire_name call.
    auto r = serialize_client_msg(M::Heartbeat{time_a(), static_cast<RunnerStatus>(i), {}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)["status"], statuses[i]);
  }
  const std::vector<std::string> kinds = {"command_execution", "file_change", "network_access",
                                          "other"};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // The kind goes through wire_name as in approval_request. The nullptr payload becomes JSON
    // null and plays no part in the check.
    auto r = serialize_client_msg(
        M::ChatApprovalRequest{uuid_a(), "la", static_cast<ApprovalKind>(i), nullptr, {}, {}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)["kind"], kinds[i]);
  }
}

// The tag depends only on which variant is held, so default-made messages are enough. The first,
// the nineteenth and the last position are sampled; a type inserted or removed on one side only
// would shift the later ones.
TEST(ClientMsgTest, TagNamesTheVariant) {
  EXPECT_EQ(ClientMsg(M::Hello{}).tag(), "hello");
  EXPECT_EQ(ClientMsg(M::ChatMessageCompleted{}).tag(), "chat_message_completed");
  EXPECT_EQ(ClientMsg(M::Bye{}).tag(), "bye");
}

TEST(MirroredRunEventTest, RefusesASeqBeyond32Bits) {
  // 4294967295 is 2^32 - 1, the last value that fits, and must come through unchanged.
  auto top = MirroredRunEvent::from_seq(4294967295ull, "k", nullptr);
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->seq, 4294967295u);

  // One past the limit and the largest 64-bit value. Cut to 32 bits they would turn into 0 and
  // 4294967295, both of which look like ordinary sequence numbers, so a refusal is the only way to
  // notice.
  for (std::uint64_t seq : {4294967296ull, 18446744073709551615ull}) {
    SCOPED_TRACE(seq);
    auto r = MirroredRunEvent::from_seq(seq, "k", nullptr);
    ASSERT_FALSE(r.ok());
    // The message must quote the full 64-bit number that was passed in, not a shortened one.
    EXPECT_EQ(r.error().message(), "run event seq " + std::to_string(seq) +
                                       " does not fit the 32-bit seq of a batched event");
  }
}

}  // namespace client_msg_test
}  // namespace korvel::cloud

#undef UB
#undef TS
