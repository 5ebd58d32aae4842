/*
 * Pins the JSON forms of the small cloud value types: the accepted spellings, the exact error
 * texts with their positions, and the written output. Decoding goes through json::decode on
 * literal text, while the name lookups are called directly. Changing a wire name or the wording of
 * an error breaks these tests.
 */
#include "cloud/protocol_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/json/decoder.h"

namespace korvel::cloud {
namespace protocol_types_test {

TEST(ProtocolTypesTest, EnumerationsReadTheirWireNames) {
  struct Case {
    const char* text;
    Result<ApprovalDecision> want;
  };
  const std::string list = "one of `accept`, `decline`, `accept_for_session`";
  // The expected columns point at the closing quote: "Accept" takes 8 characters with its quotes,
  // and the empty string takes 2.
  for (const Case& c : std::vector<Case>{
           {R"("accept")", ApprovalDecision::Accept},
           {R"("accept_for_session")", ApprovalDecision::AcceptForSession},
           {R"({"decline":null})", ApprovalDecision::Decline},
           {R"("Accept")",
            Err(Error("unknown variant `Accept`, expected " + list + " at line 1 column 8"))},
           {R"("")", Err(Error("unknown variant ``, expected " + list + " at line 1 column 2"))},
       }) {
    SCOPED_TRACE(c.text);
    auto r = json::decode<ApprovalDecision>(c.text);
    // Stops the test on a mismatch, so the branches below never read a value or an error that is
    // not there.
    ASSERT_EQ(r.ok(), c.want.ok()) << (r.ok() ? "" : r.error().full());
    if (r.ok()) {
      EXPECT_EQ(*r, *c.want);
    } else {
      EXPECT_EQ(r.error().full(), c.want.error().full());
    }
  }
  auto status = json::decode<RunnerStatus>(R"("awaiting_reauth")");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, RunnerStatus::AwaitingReauth);
  auto kind = json::decode<ApprovalKind>(R"("file_change")");
  ASSERT_TRUE(kind.ok());
  EXPECT_EQ(*kind, ApprovalKind::FileChange);
  auto reason = json::decode<FailureReason>(R"("daemon_restart")");
  ASSERT_TRUE(reason.ok());
  EXPECT_EQ(*reason, FailureReason::DaemonRestart);
}

TEST(ProtocolTypesTest, ParsesAndNamesEnumerationsExactly) {
  EXPECT_EQ(parse_runner_status("busy"), RunnerStatus::Busy);
  EXPECT_EQ(parse_runner_status("Busy"), std::nullopt);
  EXPECT_EQ(parse_failure_reason("assign_rejected_busy"), FailureReason::AssignRejectedBusy);
  EXPECT_EQ(parse_approval_kind("network_access"), ApprovalKind::NetworkAccess);
  // The trailing space is deliberate: names are matched without trimming.
  EXPECT_EQ(parse_approval_decision("decline "), std::nullopt);
  EXPECT_EQ(wire_name(FailureReason::GitAuth), "git_auth");
  EXPECT_EQ(wire_name(ApprovalDecision::AcceptForSession), "accept_for_session");
}

TEST(ProtocolTypesTest, TokenUsageNeedsAllThreeCounts) {
  // The members come in another order than in the struct, so they must be matched by name; the
  // array form below goes by position.
  auto full = json::decode<TokenUsage>(R"({"total":3,"input":1,"output":2})");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, (TokenUsage{1, 2, 3}));
  auto array = json::decode<TokenUsage>("[1,2,3]");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(*array, (TokenUsage{1, 2, 3}));

  auto missing = json::decode<TokenUsage>(R"({"input":1,"output":2})");
  ASSERT_FALSE(missing.ok());
  // Column 22 is the closing brace, where the absence becomes certain.
  EXPECT_EQ(missing.error().full(), "missing field `total` at line 1 column 22");
  auto negative = json::decode<TokenUsage>(R"({"input":-1,"output":2,"total":1})");
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().full(),
            "invalid value: integer `-1`, expected u64 at line 1 column 11");

  EXPECT_EQ(json::to_json(TokenUsage{1, 2, 3}), R"({"input":1,"output":2,"total":3})");
}

}  // namespace protocol_types_test
}  // namespace korvel::cloud
