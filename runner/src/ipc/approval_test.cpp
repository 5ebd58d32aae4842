/*
 * Checks the JSON forms of approvals by decoding a text, writing the value again and comparing the
 * result with an expected text. Two helpers build the input and the expected output from the same
 * defaults, so a case spells out only what it varies. Faulty inputs go through the same table,
 * with the error message in place of the output. Separate tests cover a status decoded alone and
 * the name lookups.
 */
#include "ipc/approval.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/record_test_util.h"

namespace korvel::ipc {
namespace approval_test {

using testing::rewrite;
using testing::RewriteCase;

const std::string kRunner = "11111111-2222-4333-8444-555555555555";
const std::string kRun = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string kNil = "00000000-0000-0000-0000-000000000000";
// Holds its own JSON quotes, unlike the UUID constants above, so it is spliced in as a complete
// value.
const std::string kAt = R"("2026-01-02T03:04:05Z")";

// An approval record with `status` and the members before it replaced by the
// given texts ("" leaves the member out).
std::string record(std::string status, std::string payload = R"({"b":1,"a":[true]})",
                   std::string runner = "\"" + kRunner + "\"",
                   std::string kind = "\"file_change\"") {
  // Each member that can be left out brings its own comma: runner, kind and payload a trailing
  // one, status a leading one because it comes last. The text stays valid JSON whichever of them
  // are empty.
  std::string s = R"({"approval_id":"a1",)";
  if (!runner.empty()) s += R"("runner_id":)" + runner + ",";
  s += R"("run_id":")" + kRun + R"(",)";
  if (!kind.empty()) s += R"("kind":)" + kind + ",";
  if (!payload.empty()) s += R"("payload":)" + payload + ",";
  s += R"("reason":null,"requested_at":)" + kAt + R"(,"expires_at":null)";
  if (!status.empty()) s += R"(,"status":)" + status;
  return s + "}";
}

// The text expected back from the writer. The default payload has its keys sorted, since
// nlohmann::json keeps object keys in order: {"b":1,"a":[true]} comes back as {"a":[true],"b":1}.
// Here `runner` and `kind` are bare and get their quotes below, whereas record() takes them as
// JSON values, which lets it pass {"other":null}.
std::string written(std::string status, std::string payload = R"({"a":[true],"b":1})",
                    std::string runner = kRunner, std::string kind = "file_change") {
  return R"({"approval_id":"a1","runner_id":")" + runner + R"(","run_id":")" + kRun +
         R"(","kind":")" + kind + R"(","payload":)" + payload +
         R"(,"reason":null,"requested_at":)" + kAt + R"(,"expires_at":null,"status":)" + status +
         "}";
}

TEST(ApprovalTest, RecordRoundTrips) {
  // Source precedes decision and an unknown member `x` is present, so this input covers free order
  // and skipping at once. The time 05:04:05.5 at +02:00 is written as 03:04:05.500Z: shifted to
  // UTC, with the fraction padded to three digits.
  const std::string resolved_in =
      R"({"resolved":{"source":"cloud","decision":"accept_for_session","decided_at":"2026-01-02T05:04:05.5+02:00","x":1}})";
  const std::string resolved_out =
      R"({"resolved":{"decision":"accept_for_session","source":"cloud","decided_at":"2026-01-02T03:04:05.500Z"}})";
  // The second text of a pair is either the rewritten JSON or the decoder's message, so changing
  // the wording of an error breaks these cases too. The last two pairs use the array form of a
  // record: nine values in declaration order decode, while eight, with the status left off, are
  // refused by length.
  const std::vector<RewriteCase> cases = {
      {record(R"("pending")"), written(R"("pending")")},
      {record(R"({"pending":null})"), written(R"("pending")")},
      {record(R"("expired")"), written(R"("expired")")},
      {record(R"({"expired":null})"), written(R"("expired")")},
      {record(resolved_in), written(resolved_out)},
      {record(R"({"resolved":["decline","policy","2026-01-02T03:04:05Z"]})"),
       written(
           R"({"resolved":{"decision":"decline","source":"policy","decided_at":"2026-01-02T03:04:05Z"}})")},
      {record(
           R"({"resolved":{"decision":{"accept":null},"source":{"local":null},"decided_at":"2026-01-02T03:04:05Z"}})"),
       written(
           R"({"resolved":{"decision":"accept","source":"local","decided_at":"2026-01-02T03:04:05Z"}})")},
      // Missing runner: the nil UUID, written back in full.
      {record(R"("pending")", R"({"b":1,"a":[true]})", ""),
       written(R"("pending")", R"({"a":[true],"b":1})", kNil)},
      // A null payload is a value.
      {record(R"("pending")", "null"), written(R"("pending")", "null")},
      {record(R"("pending")", ""), "missing field `payload`"},
      {record(R"("pending")", "1", "\"" + kRunner + "\"", R"({"other":null})"),
       written(R"("pending")", "1", kRunner, "other")},
      {record(R"("pending")", "1", "\"" + kRunner + "\"", R"("shell")"),
       "unknown variant `shell`, expected one of `command_execution`, `file_change`, "
       "`network_access`, `other`"},
      {record(R"("pending")", "1", "\"" + kRunner + "\"", ""), "missing field `kind`"},
      {record(""), "missing field `status`"},
      {record(R"("resolved")"), "invalid type: unit variant, expected struct variant"},
      {record(R"({"resolved":null})"),
       "invalid type: unit value, expected struct variant ApprovalStatus::Resolved"},
      {record(R"({"resolved":{"decision":"accept","source":"cloud"}})"),
       "missing field `decided_at`"},
      {record(
           R"({"resolved":{"decision":"yes","source":"cloud","decided_at":"2026-01-02T03:04:05Z"}})"),
       "unknown variant `yes`, expected one of `accept`, `decline`, `accept_for_session`"},
      {record(
           R"({"resolved":{"decision":"accept","source":"cli","decided_at":"2026-01-02T03:04:05Z"}})"),
       "unknown variant `cli`, expected one of `local`, `cloud`, `policy`"},
      {record(R"({"pending":null,"expired":null})"), "expected value"},
      {record(R"({"pending":1})"), "invalid type: integer `1`, expected unit"},
      {record(R"("Pending")"),
       "unknown variant `Pending`, expected one of `pending`, `resolved`, `expired`"},
      {record(R"(5)"), "expected value"},
      {R"({"approval_id":"a","approval_id":"b"})", "duplicate field `approval_id`"},
      {R"({"approval_id":5})", "invalid type: integer `5`, expected a string"},
      {R"(["a1",")" + kRunner + R"(",")" + kRun + R"(","other",null,"r",)" + kAt +
           R"(,"2026-01-02T03:14:05Z","pending"])",
       R"({"approval_id":"a1","runner_id":")" + kRunner + R"(","run_id":")" + kRun +
           R"(","kind":"other","payload":null,"reason":"r","requested_at":)" + kAt +
           R"(,"expires_at":"2026-01-02T03:14:05Z","status":"pending"})"},
      {R"(["a1",")" + kRunner + R"(",")" + kRun + R"(","other",null,"r",)" + kAt + R"(,null])",
       "invalid length 8, expected struct ApprovalRecord with 9 elements"},
  };
  for (const auto& c : cases) {
    // All pairs share one assertion, so the trace is what tells which input failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rewrite<ApprovalRecord>(c.text), c.expected);
  }
}

TEST(ApprovalTest, StatusOnItsOwn) {
  auto pending = deserialize_approval_status(R"({"pending":null})");
  ASSERT_TRUE(pending.ok());
  EXPECT_TRUE(std::holds_alternative<ApprovalPending>(*pending));
  // An object with no member names no state, so it is refused just as one with two members is.
  auto many = deserialize_approval_status(R"({})");
  ASSERT_FALSE(many.ok());
  auto resolved = deserialize_approval_status(
      R"({"resolved":{"decided_at":"2026-01-02T03:04:05Z","source":"cloud","decision":"decline"}})");
  ASSERT_TRUE(resolved.ok()) << resolved.error().message();
  // 1767323045 is 2026-01-02T03:04:05Z in Unix seconds. Comparing whole variants checks the
  // alternative as well as its three members, which the input gives in another order.
  EXPECT_EQ(*resolved,
            ApprovalStatus(ApprovalResolved{ApprovalDecision::Decline, ApprovalSource::Cloud,
                                            util::Timestamp::from_unix(1767323045)}));
}

// Kinds and decisions are walked by table index cast to the enumeration, so a name out of step
// with its enumerator, or listed twice, would not come back as the same value. The capitalised
// spellings check that matching is exact.
TEST(ApprovalTest, WireNames) {
  for (std::size_t i = 0; i < kApprovalKindNames.size(); ++i) {
    auto kind = static_cast<ApprovalKind>(i);
    EXPECT_EQ(parse_approval_kind(wire_name(kind)), kind);
  }
  for (std::size_t i = 0; i < kApprovalDecisionNames.size(); ++i) {
    auto decision = static_cast<ApprovalDecision>(i);
    EXPECT_EQ(parse_approval_decision(wire_name(decision)), decision);
  }
  EXPECT_EQ(parse_approval_decision("Accept"), std::nullopt);
  EXPECT_EQ(parse_approval_source("policy"), ApprovalSource::Policy);
  EXPECT_EQ(parse_approval_source("Policy"), std::nullopt);
}

}  // namespace approval_test
}  // namespace korvel::ipc
