/*
 * Pins down how JSON values decode into ServerMsg and the exact text of each refusal. Two tables
 * drive most of it: each row of the first pairs a message with the value it must decode to, each
 * row of the second pairs a message with its whole error text. A loop per table turns the row's
 * text into a JSON value with tree(), passes it to deserialize_server_msg and compares the
 * outcome. Smaller tests cover the spellings of a UUID and the tag of a variant built directly. No
 * state passes from one test to another.
 */
#include "cloud/server_msg.h"

#include <gtest/gtest.h>

#include <string>

#include "cloud/protocol_test_support.h"

namespace korvel::cloud {
namespace server_msg_test {

using namespace testing;  // NOLINT
using M = ServerMsg;

// The quotes are part of the macro, so it splices into the raw literals as a complete JSON string.
// The expected side of a row writes the same id as uuid_a(), and the two must stay equal.
#define UA "\"67e55044-10b1-426f-9247-bb680e5fe0c8\""
// Pairs with uuid_b(). It differs from UA, so a decoder that swapped two id fields, such as run_id
// and approval_id, would fail the comparison.
#define UB "\"a1a2a3a4-b1b2-c1c2-d1d2-d3d4d5d6d7d8\""
// Pairs with time_a(). Adjacent literals join, so R"(["ping",)" TS "]" becomes
// ["ping","2024-05-06T07:08:09Z"].
#define TS "\"2024-05-06T07:08:09Z\""

struct Valid {
  const char* name;
  std::string text;
  // Holds every field, including those the text leaves out: an absent optional has to be nullopt
  // here, because the equality check covers the whole message.
  ServerMsg want;
};

// Absent and null optionals both decode to nullopt, as the null repo_url and null approval_policy
// rows show. Times are compared as UTC instants: 12:00:00+02:00 is 10:00:00Z, which is 1714989600
// in Unix seconds, and the fraction .25 becomes 250,000,000 nanoseconds. The u64 and u32 maxima
// must survive unrounded.
std::vector<Valid> valid_cases() {
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, so
  // this is {"auto_approve_network":true} and not an array.
  nlohmann::json overrides = {{"auto_approve_network", true}};
  // The expected messages are filled by position, in the declaration order of the struct, and {}
  // stands for nullopt or an empty vector. A field inserted in the middle of a struct shifts the
  // values after it, so these rows and the array-form texts have to change with it.
  return {
      {"ping ignores an extra member holding an array",
       R"({"type":"ping","ts":)" TS R"(,"extra":[1,2]})", M::Ping{time_a()}},
      {"ping as an array", R"(["ping",)" TS "]", M::Ping{time_a()}},
      {"welcome with every field",
       R"({"type":"welcome","server_time":)" TS
       R"(,"heartbeat_interval_secs":30,"protocol_version":4,"latest_runner_version":"1.2.0","min_runner_version":"")"
       "}",
       M::Welcome{time_a(), 30, 4, "1.2.0", ""}},
      {"welcome array without the version texts", R"(["welcome",)" TS ",30,4]",
       M::Welcome{time_a(), 30, 4, std::nullopt, std::nullopt}},
      {"welcome with the largest u64 and u32",
       R"({"type":"welcome","server_time":)" TS
       R"(,"heartbeat_interval_secs":18446744073709551615,"protocol_version":4294967295})",
       M::Welcome{time_a(), 18446744073709551615ull, 4294967295u, std::nullopt, std::nullopt}},
      {"welcome time with +02:00 offset is held in UTC",
       R"({"type":"welcome","server_time":"2024-05-06T12:00:00+02:00","heartbeat_interval_secs":0,"protocol_version":4})",
       M::Welcome{util::Timestamp::from_unix(1714989600), 0, 4, std::nullopt, std::nullopt}},
      {"ping time with a blank separator and a fraction",
       R"({"type":"ping","ts":"2024-05-06 07:08:09.25z"})", M::Ping{time_a(250'000'000)}},
      {"assign with a null repo_url and every other field",
       R"({"type":"assign","run_id":)" UA R"(,"work_item_id":)" UB
       R"(,"prompt":"","repo_url":null,"repo_ref":"main","git_work_branch":"kv/x","expected_codex_model":"m",)"
       R"("approval_policy_overrides":{"auto_approve_network":true},"deadline":)" TS "}",
       M::Assign{uuid_a(), uuid_b(), "", std::nullopt, "main", "kv/x", "m", overrides, time_a()}},
      {"assign with only its required fields",
       R"({"type":"assign","run_id":)" UA R"(,"prompt":"go"})",
       M::Assign{uuid_a(), std::nullopt, "go", {}, {}, {}, {}, {}, {}}},
      {"cancel", R"({"type":"cancel","run_id":)" UA R"(,"reason":"user"})",
       M::Cancel{uuid_a(), "user"}},
      {"decide accept_for_session",
       R"({"type":"decide","run_id":)" UA R"(,"approval_id":)" UB
       R"(,"decision":"accept_for_session","decided_by":"ann"})",
       M::Decide{uuid_a(), uuid_b(), ApprovalDecision::AcceptForSession, "ann"}},
      {"decide given as a one-member object with null",
       R"({"type":"decide","run_id":)" UA R"(,"approval_id":)" UB
       R"(,"decision":{"decline":null}})",
       M::Decide{uuid_a(), uuid_b(), ApprovalDecision::Decline, std::nullopt}},
      {"config_push keeps any value", R"({"type":"config_push","approval_policy":[1,"x"]})",
       M::ConfigPush{nlohmann::json::array({1, "x"})}},
      {"config_push with a null policy", R"({"type":"config_push","approval_policy":null})",
       M::ConfigPush{std::nullopt}},
      {"revoke with an empty reason", R"({"type":"revoke","reason":""})", M::Revoke{""}},
      {"remove_runner array without reason", R"(["remove_runner",)" UA "]",
       M::RemoveRunner{uuid_a(), std::nullopt}},
      {"resume_ack", R"({"type":"resume_ack","run_id":)" UA R"(,"last_seq":7,"status":"running"})",
       M::ResumeAck{uuid_a(), 7, "running", std::nullopt}},
      {"force_refresh with only its tag", R"({"type":"force_refresh"})",
       M::ForceRefresh{std::nullopt, std::nullopt}},
      {"force_refresh as a bare array", R"(["force_refresh"])", M::ForceRefresh{}},
      {"chat_user_message without content_parts",
       R"({"type":"chat_user_message","chat_session_id":)" UA R"(,"message_id":)" UB
       R"(,"content":"hi","model":"m"})",
       M::ChatUserMessage{uuid_a(), uuid_b(), "hi", {}, {}, {}, {}, "m"}},
      {"chat_user_message keeps its parts in order",
       R"({"type":"chat_user_message","chat_session_id":)" UA R"(,"message_id":)" UB
       R"(,"content":"hi","content_parts":[{"b":1,"a":2},5,"s"],"local_thread_id":"t","local_session_id":"s","cwd":"/w"})",
       M::ChatUserMessage{uuid_a(),
                          uuid_b(),
                          "hi",
                          {nlohmann::json{{"a", 2}, {"b", 1}}, 5, "s"},
                          "t",
                          "s",
                          "/w",
                          std::nullopt}},
      {"chat_user_message array with its three required fields",
       R"(["chat_user_message",)" UA "," UB R"(,"hi"])",
       M::ChatUserMessage{uuid_a(), uuid_b(), "hi", {}, {}, {}, {}, {}}},
      {"chat_warm with only its session", R"({"type":"chat_warm","chat_session_id":)" UA "}",
       M::ChatWarm{uuid_a(), {}, {}, {}, {}}},
      {"chat_cancel", R"({"type":"chat_cancel","chat_session_id":)" UA "}",
       M::ChatCancel{uuid_a(), std::nullopt}},
      {"chat_close", R"(["chat_close",)" UA R"(,"done"])", M::ChatClose{uuid_a(), "done"}},
      {"chat_decide",
       R"({"type":"chat_decide","chat_session_id":)" UA R"(,"approval_id":)" UB
       R"(,"local_approval_id":"la-1","decision":"accept"})",
       M::ChatDecide{uuid_a(), uuid_b(), "la-1", ApprovalDecision::Accept, std::nullopt}},
  };
}

TEST(ServerMsgTest, DecodesValidForms) {
  for (const Valid& c : valid_cases()) {
    // Adds the row's name to any failure in this pass of the loop; the line number alone would not
    // tell which row failed.
    SCOPED_TRACE(c.name);
    auto r = deserialize_server_msg(tree(c.text));
    // Must be an ASSERT, since the lines below read the decoded value. It leaves the whole test,
    // so rows after a failing one are not run. The error is read only when the check fails.
    ASSERT_TRUE(r.ok()) << r.error().full();
    // Compared apart from the value so that a wrong variant is reported by its two names; the
    // check below can only report false.
    EXPECT_EQ(r->tag(), c.want.tag());
    EXPECT_TRUE(*r == c.want);
  }
}

// The tables use the lowercase hyphenated form; these are the others: no hyphens, uppercase, in
// braces, and with the urn:uuid: prefix.
TEST(ServerMsgTest, AcceptsEveryUuidForm) {
  for (const char* form :
       {"67e5504410b1426f9247bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    SCOPED_TRACE(form);
    // Built as a value, not parsed from text, so only the spelling of the id changes between
    // passes.
    auto r = deserialize_server_msg(nlohmann::json{{"type", "cancel"}, {"run_id", form}});
    ASSERT_TRUE(r.ok()) << r.error().full();
    // All the forms must give the same id, so letter case and punctuation leave no trace after
    // decoding.
    EXPECT_EQ(r->get_if<M::Cancel>()->run_id, uuid_a());
  }
}

// The names stand in the order of kServerMsgTags, and the error text is matched exactly, so a new
// message needs its tag added here at the same place. It starts at "one of" because the rows
// supply "expected " themselves.
const std::string kAllTags =
    "one of `welcome`, `assign`, `cancel`, `decide`, `config_push`, `ping`, `revoke`, "
    "`remove_runner`, `resume_ack`, `force_refresh`, `chat_user_message`, `chat_warm`, "
    "`chat_cancel`, `chat_close`, `chat_decide`";

struct Invalid {
  const char* name;
  std::string text;
  // The complete text of the error, not a fragment. It is a std::string because the unknown-tag
  // rows append kAllTags at run time.
  std::string error;
};

// Two orders decide which fault is reported. Members present are read by name, so in
// {"run_id":"nope","prompt":5} the bad prompt is reported before the bad id. Missing fields are
// reported in declaration order, so a bare assign names run_id, although prompt sorts first.
// Number rows separate a wrong type (30.0, or 1e2 read as 100.0) from a value out of range (-1, or
// 4294967296, one above the u32 maximum).
std::vector<Invalid> invalid_cases() {
  // Array lengths leave out the tag: ["cancel", id] has length 1 and ["ping", time, 1] has length
  // 2. Not every trailing optional may be dropped: cancel must hold a place for its reason and
  // assign for all nine fields, whereas the valid rows let welcome, remove_runner and
  // chat_user_message stop early. Too few and too many elements have different wordings.
  return {
      {"no tag", R"({"ts":)" TS "}", "missing field `type`"},
      {"empty object", "{}", "missing field `type`"},
      {"empty array", "[]", "missing field `type`"},
      {"tags are case-sensitive", R"({"type":"Ping","ts":)" TS "}",
       "unknown variant `Ping`, expected " + kAllTags},
      {"control characters of a quoted tag are escaped", R"({"type":"pi\nng\u001b"})",
       "unknown variant `pi\\nng\\u{1b}`, expected " + kAllTags},
      {"tag given as a number", R"({"type":5})",
       "invalid type: integer `5`, expected variant identifier"},
      {"array tag given as null", "[null]", "invalid type: null, expected variant identifier"},
      {"a string message", R"("ping")",
       "invalid type: string \"ping\", expected internally tagged enum ServerMsg"},
      {"a number message", "5",
       "invalid type: integer `5`, expected internally tagged enum ServerMsg"},
      {"a boolean message", "true",
       "invalid type: boolean `true`, expected internally tagged enum ServerMsg"},
      {"a null message", "null", "invalid type: null, expected internally tagged enum ServerMsg"},
      {"required text null", R"({"type":"assign","run_id":)" UA R"(,"prompt":null})",
       "invalid type: null, expected a string"},
      {"content_parts null",
       R"({"type":"chat_user_message","chat_session_id":)" UA R"(,"message_id":)" UB
       R"(,"content":"x","content_parts":null})",
       "invalid type: null, expected a sequence"},
      {"approval_policy_overrides not an object",
       R"({"type":"assign","run_id":)" UA R"(,"prompt":"x","approval_policy_overrides":[1]})",
       "invalid type: sequence, expected a map"},
      {"uuid of 35 characters",
       R"({"type":"cancel","run_id":"67e55044-10b1-426f-9247-bb680e5fe0c"})",
       "UUID parsing failed: invalid group length in group 4: expected 12, found 11"},
      {"uuid given as a number", R"({"type":"cancel","run_id":7})",
       "invalid type: integer `7`, expected a formatted UUID string"},
      {"time without an offset", R"({"type":"ping","ts":"2024-05-06T07:08:09"})",
       "premature end of input"},
      {"time given as a number", R"({"type":"ping","ts":1})",
       "invalid type: integer `1`, expected an RFC 3339 formatted date and time string"},
      {"u64 written with a fraction",
       R"({"type":"welcome","server_time":)" TS
       R"(,"heartbeat_interval_secs":30.0,"protocol_version":4})",
       "invalid type: floating point `30.0`, expected u64"},
      {"u64 written with an exponent",
       R"({"type":"welcome","server_time":)" TS
       R"(,"heartbeat_interval_secs":1e2,"protocol_version":4})",
       "invalid type: floating point `100.0`, expected u64"},
      {"negative u64",
       R"({"type":"welcome","server_time":)" TS
       R"(,"heartbeat_interval_secs":-1,"protocol_version":4})",
       "invalid value: integer `-1`, expected u64"},
      {"u32 above its range",
       R"({"type":"welcome","server_time":)" TS
       R"(,"heartbeat_interval_secs":1,"protocol_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"u64 given as a string",
       R"({"type":"resume_ack","run_id":)" UA R"(,"last_seq":"7","status":"x"})",
       "invalid type: string \"7\", expected u64"},
      {"decision in the wrong case",
       R"({"type":"decide","run_id":)" UA R"(,"approval_id":)" UB R"(,"decision":"Accept"})",
       "unknown variant `Accept`, expected one of `accept`, `decline`, `accept_for_session`"},
      {"decision given as a number",
       R"({"type":"decide","run_id":)" UA R"(,"approval_id":)" UB R"(,"decision":1})",
       "invalid type: integer `1`, expected string or map"},
      {"members are read in name order: prompt before run_id",
       R"({"type":"assign","run_id":"nope","prompt":5})",
       "invalid type: integer `5`, expected a string"},
      {"the first missing field in table order", R"({"type":"assign"})", "missing field `run_id`"},
      {"welcome missing its interval",
       R"({"type":"welcome","server_time":)" TS R"(,"protocol_version":4})",
       "missing field `heartbeat_interval_secs`"},
      {"array form too short", R"(["cancel",)" UA "]",
       "invalid length 1, expected struct variant ServerMsg::Cancel with 2 elements"},
      {"array form leaving off an optional that must hold its place",
       R"(["assign",)" UA R"(,null,"p"])",
       "invalid length 3, expected struct variant ServerMsg::Assign with 9 elements"},
      {"array form of one field too short", R"(["ping"])",
       "invalid length 0, expected struct variant ServerMsg::Ping with 1 element"},
      {"array form too long", R"(["ping",)" TS ",1]",
       "invalid length 2, expected 1 element in sequence"},
      {"array form too long by two", R"(["cancel",)" UA R"(,null,1,2])",
       "invalid length 4, expected 2 elements in sequence"},
  };
}

TEST(ServerMsgTest, RefusesInvalidFormsWithTheirTexts) {
  for (const Invalid& c : invalid_cases()) {
    SCOPED_TRACE(c.name);
    auto r = deserialize_server_msg(tree(c.text));
    // Stops the test when a row is unexpectedly accepted, because there is then no error to read
    // below.
    ASSERT_FALSE(r.ok());
    // An exact match, so any change of wording, quoting or escaping in the decoder must be made in
    // the table too.
    EXPECT_EQ(r.error().full(), c.error);
  }
}

// Checks tags against literal names, which the decode test does not do: there both sides go
// through tag(). The three sit at the last, first and tenth places of the sum, so a tag list that
// slipped against the variants would show up.
TEST(ServerMsgTest, TagNamesTheVariant) {
  // Default-constructed contents are enough, as the tag depends on the variant held and not on its
  // fields.
  EXPECT_EQ(ServerMsg(M::ChatDecide{}).tag(), "chat_decide");
  EXPECT_EQ(ServerMsg(M::Welcome{}).tag(), "welcome");
  EXPECT_EQ(ServerMsg(M::ForceRefresh{}).tag(), "force_refresh");
}

}  // namespace server_msg_test
}  // namespace korvel::cloud

#undef UB
#undef TS
