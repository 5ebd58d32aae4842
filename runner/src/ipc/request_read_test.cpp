// The daemon's reading of request lines: which texts give which request, and
// the exact message and byte column of every refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/request.h"

namespace korvel::ipc {
namespace request_read_test {

// Runs deserialize_request over tables of request lines and compares the outcome with an expected
// Request or an expected message. The refusal helper folds acceptance and failure into one string,
// so the fault tables need a single comparison per row, and the at helper builds the position
// suffix of those messages. The tables cover the envelope, params read in place after the method,
// params held until the method is known, and nesting depth. The last test switches to the desktop
// revision and feeds the output of serialize_request back through the reader.
constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The parse result is dereferenced unchecked, so kId has to stay a valid UUID text.
util::Uuid id() { return *util::Uuid::parse(kId); }

// Tail of the unknown-method message, in method index order: `runner_activate_local` is case 0 of
// decode_params and `runner_remove_local` is case 12. The chat names are absent because the
// daemon's tag spans just the first kDaemonRequestMethods names. A change to that table's names or
// order has to be repeated here.
constexpr std::string_view kThirteen =
    "expected one of `runner_activate_local`, `status_get`, `status_subscribe`, `config_get`, "
    "`config_update`, `runs_list`, `runs_get`, `approvals_list`, `approvals_decide`, "
    "`doctor_run`, `runner_reconnect`, `runner_disconnect`, `runner_remove_local`";

// Columns count bytes from 1, and the inputs hold no raw line break, so the line number is fixed
// at 1.
std::string at(std::string_view message, int column) {
  return std::string(message) + " at line 1 column " + std::to_string(column);
}
// The column to pass is the closing quote of the method name. In `{"method":"STATUS_GET"}` the
// value opens at byte 11 and closes at byte 22.
std::string unknown_method(std::string_view name, int column) {
  return at("unknown variant `" + std::string(name) + "`, " + std::string(kThirteen), column);
}

// An accepted line yields "accepted as" and the method name instead of a message. A fault row that
// is wrongly accepted therefore fails with a readable difference, and the nesting test can use the
// same helper to assert acceptance.
std::string refusal(std::string_view line) {
  auto r = deserialize_request(line);
  if (r.ok()) return "accepted as " + std::string(method_name(*r));
  return r.error().message();
}

// The line is an owning string because some rows are joined at run time from the UUID constants.
struct Accepted {
  std::string line;
  // Compared as a whole, so a row checks which request was chosen as well as its members.
  Request expected;
};

// Covers the spellings that must give equal requests: params before or after the method, the array
// form, the method as a single-key map, null or absent params for unit methods, and unknown
// members skipped in the envelope and in params.
TEST(RequestReadTest, AcceptedForms) {
  using namespace request;
  // The same UUID as kId in upper case. Together with the braced, urn and unhyphenated rows it
  // shows that four other spellings read back as id().
  const std::string upper = "67E55044-10B1-426F-9247-BB680E5FE0C8";
  // Expected values are filled in the struct's member order, not the JSON order:
  // `{"runner":"r","limit":7}` is RunsList{7, "r"}. The limit 18446744073709551615 is the largest
  // u64; one more is refused in ParamsFaults.
  const std::vector<Accepted> cases = {
      {R"({"method":"status_get"})", StatusGet{}},
      {R"({"method":"status_get","params":null})", StatusGet{}},
      {R"({"params":null,"method":"status_get"})", StatusGet{}},
      {R"({"method":{"status_get":null}})", StatusGet{}},
      {R"(["status_get",null])", StatusGet{}},
      {R"( { "method" : "status_subscribe" } )", StatusSubscribe{}},
      {R"({"a":1,"method":"config_get","b":{"c":[]},"params":null,"d":3})", ConfigGet{}},
      {R"({"method":"runner_reconnect"})", RunnerReconnect{}},
      {R"({"method":"runner_disconnect","params":null})", RunnerDisconnect{}},
      {R"({"method":"runs_list","params":{}})", RunsList{}},
      {R"({"method":"runs_list","params":{"limit":null,"runner":"a","x":[1,{"y":2}]}})",
       RunsList{std::nullopt, "a"}},
      {R"({"method":"runs_list","params":{"limit":0}})", RunsList{0, std::nullopt}},
      // Zero written with a sign is still zero, not a negative number.
      {R"({"method":"runs_list","params":{"limit":-0}})", RunsList{0, std::nullopt}},
      {R"({"method":"runs_list","params":{"limit":18446744073709551615,"runner":null}})",
       RunsList{18446744073709551615ull, std::nullopt}},
      {R"({"params":{"runner":"r","limit":7},"method":"runs_list"})", RunsList{7, "r"}},
      {R"(["runs_list",{"limit":3}])", RunsList{3, std::nullopt}},
      {R"({"method":"runs_get","params":{"run_id":")" + upper + R"("}})", RunsGet{id(), {}}},
      {R"({"method":"runs_get","params":{"run_id":"{)" + std::string(kId) + R"(}","runner":"b"}})",
       RunsGet{id(), "b"}},
      {R"({"params":{"run_id":"urn:uuid:)" + std::string(kId) + R"("},"method":"runs_get"})",
       RunsGet{id(), {}}},
      {R"(["runs_get",{"run_id":"67e5504410b1426f9247bb680e5fe0c8"}])", RunsGet{id(), {}}},
      {R"({"method":"approvals_list","params":{}})", ApprovalsList{}},
      {R"({"method":"approvals_decide","params":{"approval_id":"__stop__","decision":"accept"}})",
       ApprovalsDecide{"__stop__", ApprovalDecision::Accept, {}}},
      {R"({"method":"approvals_decide","params":{"decision":{"decline":null},"approval_id":"","runner":"r"}})",
       ApprovalsDecide{"", ApprovalDecision::Decline, "r"}},
      {R"({"params":{"approval_id":"a","decision":"accept_for_session"},"method":"approvals_decide"})",
       ApprovalsDecide{"a", ApprovalDecision::AcceptForSession, {}}},
      {R"({"method":"doctor_run","params":{"runner":"x"}})", DoctorRun{"x"}},
      {R"({"method":"runner_activate_local","params":{"runner":""}})", RunnerActivateLocal{""}},
      {R"({"method":"runner_remove_local","params":{"runner":"w\u00e9\n"}})",
       RunnerRemoveLocal{"w\xc3\xa9\n"}},
      {R"({"method":"config_update","params":{"patch":null}})", ConfigUpdate{nullptr, {}}},
      // A later member of a patch object replaces an earlier one of the same name.
      {R"({"params":{"patch":{"b":1,"a":{"x":1},"a":{"y":2}},"runner":"r"},"method":"config_update"})",
       ConfigUpdate{nlohmann::json::parse(R"({"a":{"y":2},"b":1})"), "r"}},
  };
  for (const auto& c : cases) {
    // All rows share the assertions below, so the trace is what tells which input failed.
    SCOPED_TRACE(c.line);
    auto r = deserialize_request(c.line);
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.expected);
  }
}

// The message is the full text with its position, matched exactly, so a change of wording or of
// column fails the row.
struct Refused {
  std::string line;
  std::string message;
};

// Faults found while reading the envelope itself, including unit methods given a payload and
// struct methods given none.
TEST(RequestReadTest, EnvelopeFaults) {
  // The column shows where the reader notices the fault. A missing member is known only at the
  // closing brace, so `{"method":"runs_list"}` gives 22. A repeated key is refused at its own
  // closing quote, before its value: the second `method` after `{"method":"status_get",` spans
  // bytes 24 to 31. Text after a complete request is caught by finish(), as with the second object
  // that starts at byte 24.
  const std::vector<Refused> cases = {
      {R"({"method":"status_get","params":{}})",
       at("invalid type: map, expected unit variant Request::StatusGet", 34)},
      {R"({"method":"runner_reconnect","params":[]})",
       at("invalid type: sequence, expected unit variant Request::RunnerReconnect", 40)},
      {R"({"method":"runs_list"})", at("missing field `params`", 22)},
      {R"({"method":"approvals_list"})", at("missing field `params`", 27)},
      {R"({"method":"runs_list","params":null})",
       at("invalid type: unit value, expected struct variant Request::RunsList", 35)},
      {R"({"method":"runs_list","params":[]})",
       at("invalid type: sequence, expected struct variant Request::RunsList", 33)},
      {R"({"method":"doctor_run","params":"x"})",
       at("invalid type: string \"x\", expected struct variant Request::DoctorRun", 35)},
      {R"({"method":"STATUS_GET"})", unknown_method("STATUS_GET", 22)},
      {R"({"method":"chat_send","params":{"chat_session_id":"x"}})",
       unknown_method("chat_send", 21)},
      {R"({"method":"chat_warm"})", unknown_method("chat_warm", 21)},
      {R"({"method":"chat_cancel","params":{}})", unknown_method("chat_cancel", 23)},
      {R"({"method":"chat_close"})", unknown_method("chat_close", 22)},
      {R"({"method":"chat_decide"})", unknown_method("chat_decide", 23)},
      {R"({"method":{"chat_send":null}})", unknown_method("chat_send", 22)},
      {R"({"method":"status_get","method":"status_get"})", at("duplicate field `method`", 31)},
      {R"({"params":null,"params":null})", at("duplicate field `params`", 23)},
      {R"({"method":"status_get","params":null,"x":1,"params":null})",
       at("duplicate field `params`", 51)},
      {R"({"params":null,"method":"status_get","method":"status_get"})",
       at("duplicate field `method`", 45)},
      {R"({})", at("missing field `method`", 2)},
      {R"({"foo":1})", at("missing field `method`", 9)},
      {R"({"params":{}})", at("missing field `method`", 13)},
      {R"(["status_get"])", at("invalid length 1, expected adjacently tagged enum Request", 14)},
      {R"([])", at("invalid length 0, expected adjacently tagged enum Request", 2)},
      {R"(["status_get",null,1])", at("trailing characters", 20)},
      {R"(["status_get",null,])", at("trailing comma", 20)},
      {R"([5,null])", at("invalid type: integer `5`, expected variant identifier", 2)},
      {R"({"method":"status_get"}{"method":"status_get"})", at("trailing characters", 24)},
      {R"({"method":"status_get"} x)", at("trailing characters", 25)},
      {R"("status_get")",
       at("invalid type: string \"status_get\", expected adjacently tagged enum Request", 12)},
      {R"(5)", at("invalid type: integer `5`, expected adjacently tagged enum Request", 1)},
      {R"(null)", at("invalid type: unit value, expected adjacently tagged enum Request", 4)},
      {R"(true)", at("invalid type: boolean `true`, expected adjacently tagged enum Request", 4)},
      {R"(x)", at("expected value", 1)},
      {R"({"method":5})", at("expected value", 11)},
      {R"({"method":null})", at("expected value", 11)},
      // Malformed JSON is worded by the reader.
      {R"({"method":"status_get")", at("EOF while parsing an object", 22)},
      {R"({"method":"status_get",})", at("trailing comma", 24)},
      {R"({"method":"status_get"])", at("expected `,` or `}`", 23)},
      {R"({"method" "status_get"})", at("expected `:`", 11)},
      {R"({method:1})", at("key must be a string", 2)},
      {R"({"method":"st\qtus_get"})", at("invalid escape", 15)},
      {R"({"x":[1,2})", at("expected `,` or `]`", 10)},
      {R"({"x":tru})", at("expected ident", 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A non-fatal check is enough here, because refusal returns a string either way and the
    // remaining rows still run.
    EXPECT_EQ(refusal(c.line), c.message);
  }
}

// Here the method comes first, so params are decoded straight from the line and each fault carries
// its place inside them.
TEST(RequestReadTest, ParamsFaults) {
  // In `{"method":"runs_list","params":{"limit":-1}}` the params object opens at byte 32 and the
  // number ends at 42, which is the column reported. Missing members are reported at the closing
  // brace of params, and when several are missing the first in the order of the reader's field
  // function is named: empty `approvals_decide` params name `approval_id`, not `decision`. An
  // integer of 2^64 no longer fits u64 and is worded as a floating point value.
  const std::vector<Refused> cases = {
      {R"({"method":"runs_list","params":{"limit":-1}})",
       at("invalid value: integer `-1`, expected u64", 42)},
      {R"({"method":"runs_list","params":{"limit":5.0}})",
       at("invalid type: floating point `5.0`, expected u64", 43)},
      // A decision map with two keys: read in place the reader stops at the
      // second key; read from the held copy (params first) it is the map as a whole.
      {R"({"method":"approvals_decide","params":{"approval_id":"a","decision":{"accept":null,"decline":null}}})",
       at("expected value", 82)},
      {R"({"params":{"approval_id":"a","decision":{"accept":null,"decline":null}},"method":"approvals_decide","x":1})",
       at("invalid value: map, expected map with a single key", 99)},
      {R"({"method":"runs_list","params":{"limit":-0.0}})",
       at("invalid type: floating point `-0.0`, expected u64", 44)},
      {R"({"method":"runs_list","params":{"limit":1e2}})",
       at("invalid type: floating point `100.0`, expected u64", 43)},
      {R"({"method":"runs_list","params":{"limit":18446744073709551616}})",
       at("invalid type: floating point `18446744073709552000.0`, expected u64", 60)},
      {R"({"method":"runs_list","params":{"limit":"5"}})",
       at("invalid type: string \"5\", expected u64", 43)},
      {R"({"method":"runs_list","params":{"limit":1,"limit":2}})",
       at("duplicate field `limit`", 49)},
      {R"({"method":"runs_list","params":{"runner":5}})",
       at("invalid type: integer `5`, expected a string", 42)},
      {R"({"method":"approvals_decide","params":{}})", at("missing field `approval_id`", 40)},
      {R"({"method":"approvals_decide","params":{"approval_id":"__x"}})",
       at("missing field `decision`", 59)},
      {R"({"method":"approvals_decide","params":{"approval_id":"__x","decision":"Accept"}})",
       at("unknown variant `Accept`, expected one of `accept`, `decline`, `accept_for_session`",
          78)},
      {R"({"method":"approvals_decide","params":{"approval_id":"__x","decision":5}})",
       at("expected value", 71)},
      {R"({"method":"approvals_decide","params":{"approval_id":1}})",
       at("invalid type: integer `1`, expected a string", 54)},
      {R"({"method":"runner_remove_local","params":{}})", at("missing field `runner`", 43)},
      {R"({"method":"runner_activate_local","params":{}})", at("missing field `runner`", 45)},
      {R"({"method":"runner_activate_local","params":{"runner":null}})",
       at("invalid type: unit value, expected a string", 57)},
      {R"({"method":"runs_get","params":{}})", at("missing field `run_id`", 32)},
      {R"({"method":"runs_get","params":{"run_id":"67e55044"}})",
       at("UUID parsing failed: invalid length: expected length 32 for simple format, found 8",
          50)},
      {R"({"method":"runs_get","params":{"run_id":5}})",
       at("invalid type: integer `5`, expected a formatted UUID string", 41)},
      {R"({"method":"config_update","params":{}})", at("missing field `patch`", 37)},
      {R"({"method":"config_update","params":{"runner":"r"}})", at("missing field `patch`", 49)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Exact comparison also pins the order of checks where a line holds more than one fault.
    EXPECT_EQ(refusal(c.line), c.message);
  }
}

// Params held back until the method is known: their faults are found once the
// method's value has been read, and are reported at its last byte.
TEST(RequestReadTest, FaultsOfParamsBeforeTheMethod) {
  // In the first row the method's value ends at byte 43. The next two rows add a space or another
  // member after it, and the column must not move. With the method written as a map the value ends
  // at its closing brace, byte 50. In the last three rows the held `-1` is never reported, because
  // the reader fails before it has a known method to decode the params with.
  const std::vector<Refused> cases = {
      {R"({"params":{"limit":-1},"method":"runs_list"})",
       at("invalid value: integer `-1`, expected u64", 43)},
      {R"({"params":{"limit":-1},"method":"runs_list" })",
       at("invalid value: integer `-1`, expected u64", 43)},
      {R"({"params":{"limit":-1},"method":"runs_list","x":2})",
       at("invalid value: integer `-1`, expected u64", 43)},
      {R"({"params":{"limit":-1},"method":{"runs_list":null}})",
       at("invalid value: integer `-1`, expected u64", 50)},
      {R"({"params":{},"method":"status_get"})",
       at("invalid type: map, expected unit variant Request::StatusGet", 34)},
      {R"({"params":{},"method":"runner_remove_local"})", at("missing field `runner`", 43)},
      {R"({"params":[],"method":"runs_list"})",
       at("invalid type: sequence, expected struct variant Request::RunsList", 33)},
      {R"({"params":{"limit":1,"limit":1},"method":"runs_list"})",
       at("duplicate field `limit`", 52)},
      // The decision's messages differ on this route.
      {R"({"params":{"approval_id":"__x","decision":5},"method":"approvals_decide"})",
       at("invalid type: integer `5`, expected string or map", 72)},
      {R"({"params":{"approval_id":"a","decision":{"accept":null,"decline":null}},"method":"approvals_decide"})",
       at("invalid value: map, expected map with a single key", 99)},
      {R"({"params":{"approval_id":"a","decision":"nope"},"method":"approvals_decide"})",
       at("unknown variant `nope`, expected one of `accept`, `decline`, `accept_for_session`", 75)},
      // Faults of the method itself keep their own place.
      {R"({"params":{"limit":-1},"method":"runs_lis"})", unknown_method("runs_lis", 42)},
      {R"({"params":{"limit":-1},"params":{}})", at("duplicate field `params`", 31)},
      {R"({"params":{"limit":-1}})", at("missing field `method`", 23)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // These rows fail if a held fault loses its position or takes that of a later bracket.
    EXPECT_EQ(refusal(c.line), c.message);
  }
}

// Builds a config_update line whose brackets nest exactly the given number of levels: 127 gives
// 125 arrays inside the params object inside the envelope. Levels must be at least 3; with 2 the
// patch text is empty and the line is not JSON, and with less the unsigned cast wraps to a huge
// count.
std::string nested_patch(int levels, bool params_first) {
  // The envelope and the params are two levels; the patch brings the rest.
  const auto inner = static_cast<std::size_t>(levels - 2);
  // Opening brackets followed by as many closing ones, so the innermost array is empty.
  const std::string patch = std::string(inner, '[') + std::string(inner, ']');
  // The text before the patch is 19 bytes long, a number the column checks below rely on.
  if (params_first) return R"({"params":{"patch":)" + patch + R"(},"method":"config_update"})";
  // Here the text before the patch is 44 bytes long, so its first bracket stands at byte 45.
  return R"({"method":"config_update","params":{"patch":)" + patch + "}}";
}

// The limit is the same whichever member comes first, so holding params back neither adds nor
// costs a level.
TEST(RequestReadTest, NestingLimitCountsTheEnvelope) {
  // The deepest accepted line: envelope, params and 125 arrays make 127 levels.
  EXPECT_EQ(refusal(nested_patch(127, false)), "accepted as config_update");
  EXPECT_EQ(refusal(nested_patch(127, true)), "accepted as config_update");
  // The 128th level is refused at its opening bracket.
  EXPECT_EQ(refusal(nested_patch(128, false)), at("recursion limit exceeded", 44 + 126));
  // With 126 arrays the last opening bracket is level 128, at byte 19 + 126 = 145. Unlike the
  // faults of held params, this one keeps its own place, since it arises while the params are
  // first read and before the method is seen.
  EXPECT_EQ(refusal(nested_patch(128, true)), at("recursion limit exceeded", 19 + 126));
  // Skipped members only need to be well-formed, at any depth.
  const std::string deep =
      R"({"x":)" + std::string(300, '[') + std::string(300, ']') + R"(,"method":"status_get"})";
  // 300 levels in an unknown member pass, though a patch of that depth would be refused.
  EXPECT_EQ(refusal(deep), "accepted as status_get");
  const std::string deep_param = R"({"method":"approvals_list","params":{"y":)" +
                                 std::string(300, '{') + std::string(300, '}') + "}}";
  // Fails on grammar, not on depth: the value of `y` opens at byte 42, and the second brace at
  // byte 43 stands where a key is required.
  EXPECT_EQ(refusal(deep_param), at("key must be a string", 43));
}

// The daemon's server reads the desktop's chat requests: what the desktop
// writes reads back the same, and their own faults are named.
TEST(RequestReadTest, DesktopRevisionReadsTheChatMethods) {
  using namespace request;
  // Differs from id(), so a mix-up of chat_session_id and message_id would show in the comparison.
  const util::Uuid m = *util::Uuid::parse("00000000-0000-4000-8000-000000000001");
  // ChatWarm and ChatSend appear once with just their required members and once with all of them
  // set, each optional text having its own value so that swapped members are noticed. StatusGet
  // checks that a method without params still reads under the desktop revision.
  const std::vector<Request> written = {
      ChatWarm{id()},
      ChatWarm{id(), "r", "/w", "gpt", ChatMode::Workspace, "t", "s"},
      ChatSend{id(), m, "hi"},
      ChatSend{id(), m, "hi", "r", "/w", "gpt", ChatMode::FullAccess, "t", "s"},
      ChatCancel{id(), "r", "because"},
      ChatClose{id()},
      ChatDecide{id(), "la-1", ApprovalDecision::AcceptForSession, "r"},
      StatusGet{},
  };
  for (const auto& request : written) {
    std::string line = serialize_request(request);
    // Removes the line feed that serialize_request appends, leaving the bare request text.
    line.pop_back();
    SCOPED_TRACE(line);
    // The desktop revision selects the tag that spans the whole name table; the daemon's tag
    // refuses the chat names as unknown variants.
    auto read = deserialize_request(line, Revision::kDesktop);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(*read, request);
  }
  // Messages are given without position. The first row also lacks `content`, but `message_id` is
  // asked for earlier and is the one named. In the last row the malformed UUID is reported ahead
  // of the two missing members.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"method":"chat_send","params":{"chat_session_id":")" + std::string(kId) + R"("}})",
       "missing field `message_id`"},
      {R"({"method":"chat_warm","params":{"chat_session_id":")" + std::string(kId) +
           R"(","mode":"root"}})",
       "unknown variant `root`, expected one of `ask`, `workspace`, `full_access`"},
      {R"({"method":"chat_decide","params":{"chat_session_id":"nope"}})", "UUID parsing failed"},
  };
  for (const auto& [line, message] : refused) {
    SCOPED_TRACE(line);
    auto read = deserialize_request(line, Revision::kDesktop);
    // Fatal, because the next line reads the error of a result that must have failed.
    ASSERT_FALSE(read.ok());
    // Matches the beginning only, as the real message goes on with details and a position.
    EXPECT_TRUE(read.error().message().starts_with(message)) << read.error().message();
  }
}

}  // namespace request_read_test
}  // namespace korvel::ipc
