// The request shapes of the daemon's pipe, mirrored here so the decode
// framework is held to the exact messages and columns the request decoder
// must give (the decoder itself lives with the IPC server).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "util/json/decoder.h"
#include "util/json/dom.h"
#include "util/json/util_types.h"

namespace korvel::json {
namespace request_shape_test {

// The position of a name here is the method index that the rest of the test uses: runs_list is 5,
// approvals_decide is 8. Reordering or inserting a name shifts the numbers in is_unit and in the
// switch of decode_params, and the list in kAllMethods must follow the same order.
constexpr std::string_view kMethods[] = {
    "runner_activate_local", "status_get", "status_subscribe", "config_get",
    "config_update",         "runs_list",  "runs_get",         "approvals_list",
    "approvals_decide",      "doctor_run", "runner_reconnect", "runner_disconnect",
    "runner_remove_local"};
// Runs parallel to kMethods, entry for entry, since decode_params picks the name for its error
// texts by the same index. Method 5 gives "struct variant Request::RunsList".
constexpr std::string_view kAlternatives[] = {
    "RunnerActivateLocal", "StatusGet", "StatusSubscribe", "ConfigGet",
    "ConfigUpdate",        "RunsList",  "RunsGet",         "ApprovalsList",
    "ApprovalsDecide",     "DoctorRun", "RunnerReconnect", "RunnerDisconnect",
    "RunnerRemoveLocal"};
// A decoded decision is stored as its position here, so accept_for_session becomes 2.
constexpr std::string_view kDecisions[] = {"accept", "decline", "accept_for_session"};

// One flat record serves all the methods. Members that a method does not use keep their defaults,
// so method has to be read first to know which of the others mean something.
struct Request {
  std::size_t method = 0;
  std::optional<std::string> runner;
  // Kept apart from the optional runner because the two differ on null: activate and remove reject
  // a null runner with "expected a string", while the optional one takes absence as none.
  std::string required_runner;
  std::optional<std::uint64_t> limit;
  std::string approval_id;
  std::size_t decision = 0;
  // A default-built json value is null too, so a patch sent as null looks the same here as one
  // never read. It is the required() call in decode_params that turns an absent patch into an
  // error.
  nlohmann::json patch;
  util::Uuid run_id;
};

// The methods without parameters: status_get, status_subscribe, config_get, runner_reconnect and
// runner_disconnect. Both the missing-params case and decode_params ask this, so the two agree on
// which methods may go without.
bool is_unit(std::size_t m) { return m == 1 || m == 2 || m == 3 || m == 10 || m == 11; }

// Reads the params value for the method already stored in r.method, which indexes kAlternatives
// and selects the members. The caller must set it first, or the params would be read in the shape
// of method 0.
Status decode_params(Decoder& d, Request& r) {
  std::string alt(kAlternatives[r.method]);
  // A unit method still accepts params when the value is null; an empty object fails with
  // "expected unit variant Request::StatusGet".
  if (is_unit(r.method)) return d.unit_payload("unit variant Request::" + alt);
  std::string expecting = "struct variant Request::" + alt;
  // With positional reading off, params must be an object. An array such as [] for runs_list then
  // fails as "invalid type: sequence", although the envelope itself may be an array.
  RecordOptions map_only{.positional = false};
  return d.record(
      expecting,
      [&](Fields& f) {
        // The labels are kMethods positions. Unit methods have returned by now, so the default
        // case is left with approvals_list (7) and doctor_run (9), which take just an optional
        // runner.
        switch (r.method) {
          case 0:
          case 12:
            f.required("runner", r.required_runner);
            break;
          case 4:
            f.required("patch", r.patch);
            f.optional("runner", r.runner);
            break;
          case 5:
            f.optional("limit", r.limit);
            f.optional("runner", r.runner);
            break;
          case 6:
            f.required("run_id", r.run_id);
            f.optional("runner", r.runner);
            break;
          case 8:
            f.required("approval_id", r.approval_id);
            // The enum needs a callback because it stores an index rather than text. It takes the
            // bare name or a one-key object with a null value, so "decline" and {"decline":null}
            // both give 1.
            f.field("decision", Presence::kRequired,
                    [&](Decoder& dd) { return dd.unit_enum(kDecisions, r.decision); });
            f.optional("runner", r.runner);
            break;
          default:
            f.optional("runner", r.runner);
        }
      },
      map_only);
}

// Ties the two envelope keys to the method table; the third text is what errors name as expected
// when the envelope is neither an object nor an array.
constexpr AdjacentTag kRequestTag{"method", "params", "adjacently tagged enum Request", kMethods};

Status decode_json(Decoder& d, Request& r) {
  // The callback gets the matched position in kMethods and a decoder for params, or a null pointer
  // when params is absent. A params value of null still arrives as a decoder, which is why
  // runs_list reports "missing field `params`" in the first case and "invalid type: unit value" in
  // the second.
  return d.adjacently_tagged(kRequestTag, [&](std::size_t m, Decoder* params) -> Status {
    r.method = m;
    // Absent params are fine for a unit method and an error for the rest. Both arms of the
    // conditional are spelled as Status so that they share one type.
    if (!params) return is_unit(m) ? Status{} : Status(Err(missing_field("params")));
    return decode_params(*params, r);
  });
}

// The option goes with the wording the tables expect, where a misplaced null is called "unit
// value".
Result<Request> decode_request(std::string_view line) {
  return decode<Request>(line, DecodeOptions{.found = FoundStyle::kUnitValue});
}

// Folds success and failure into one string so that a table row needs a single expected text. A
// success yields just the method name, so decoded members are not checked through this;
// DecodedValues looks at those.
std::string outcome(std::string_view line) {
  auto r = decode_request(line);
  if (!r.ok()) return r.error().message();
  return std::string(kMethods[r->method]);
}

// Written out by hand rather than built from kMethods, so the tables compare against fixed text,
// including the order of the names.
constexpr std::string_view kAllMethods =
    "expected one of `runner_activate_local`, `status_get`, `status_subscribe`, `config_get`, "
    "`config_update`, `runs_list`, `runs_get`, `approvals_list`, `approvals_decide`, "
    "`doctor_run`, `runner_reconnect`, `runner_disconnect`, `runner_remove_local`";

// The column is that of the closing quote of the bad name. In {"method":"chat_send", the name's
// opening quote is at column 11 and its closing quote at 21.
std::string unknown(std::string_view name, int column) {
  return "unknown variant `" + std::string(name) + "`, " + std::string(kAllMethods) +
         " at line 1 column " + std::to_string(column);
}

struct Case {
  std::string line;
  std::string expected;  // the method decoded, or the whole message
};

// Covers the envelope alone: member order, unknown members, the array form, the
// {"status_get":null} form of the tag, duplicates and trailing input. Columns count from 1 and
// often mark the last character read: a second "method" key that spans columns 24 to 31 is
// reported at 31.
TEST(RequestShapeTest, EnvelopeForms) {
  const Case cases[] = {
      {R"({"method":"status_get"})", "status_get"},
      {R"({"method":"status_get","params":null})", "status_get"},
      {R"({"params":null,"method":"status_get"})", "status_get"},
      {R"({"method":{"status_get":null}})", "status_get"},
      {R"(["status_get",null])", "status_get"},
      {R"({"a":1,"method":"status_get","b":{"c":[]},"params":null,"d":3})", "status_get"},
      {R"({"method":"status_get","params":{}})",
       "invalid type: map, expected unit variant Request::StatusGet at line 1 column 34"},
      {R"({"method":"runs_list"})", "missing field `params` at line 1 column 22"},
      {R"({"method":"runs_list","params":null})",
       "invalid type: unit value, expected struct variant Request::RunsList at line 1 column 35"},
      {R"({"method":"runs_list","params":[]})",
       "invalid type: sequence, expected struct variant Request::RunsList at line 1 column 33"},
      {R"({"method":"STATUS_GET"})", unknown("STATUS_GET", 22)},
      {R"({"method":"chat_send","params":{"x":1}})", unknown("chat_send", 21)},
      {R"({"method":"chat_warm"})", unknown("chat_warm", 21)},
      {R"({"method":"chat_decide"})", unknown("chat_decide", 23)},
      {R"({"method":"status_get","method":"status_get"})",
       "duplicate field `method` at line 1 column 31"},
      {R"({"params":null,"params":null})", "duplicate field `params` at line 1 column 23"},
      {R"({"method":"status_get","params":null,"params":null})",
       "duplicate field `params` at line 1 column 45"},
      {R"({})", "missing field `method` at line 1 column 2"},
      {R"({"foo":1})", "missing field `method` at line 1 column 9"},
      {R"({"params":{}})", "missing field `method` at line 1 column 13"},
      {R"(["status_get"])",
       "invalid length 1, expected adjacently tagged enum Request at line 1 column 14"},
      {R"([])", "invalid length 0, expected adjacently tagged enum Request at line 1 column 2"},
      {R"(["status_get",null,1])", "trailing characters at line 1 column 20"},
      {R"(["status_get",null,])", "trailing comma at line 1 column 20"},
      {R"([5,null])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"({"method":"status_get"}{"method":"status_get"})",
       "trailing characters at line 1 column 24"},
      {R"("status_get")",
       "invalid type: string \"status_get\", expected adjacently tagged enum Request at line 1 "
       "column 12"},
      {R"(5)",
       "invalid type: integer `5`, expected adjacently tagged enum Request at line 1 "
       "column 1"},
      {R"(null)",
       "invalid type: unit value, expected adjacently tagged enum Request at line 1 "
       "column 4"},
      {R"(x)", "expected value at line 1 column 1"},
      {R"({"method":5})", "expected value at line 1 column 11"},
      {R"({"method":null})", "expected value at line 1 column 11"},
  };
  // The trace prints the input line on a failure, since the rows have no names of their own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(outcome(c.line), c.expected);
  }
}

// Covers the members inside params, with params both after and before the method. When params
// comes first it is held until the method is known, and its errors then carry a later column: a
// bad limit is reported at 44, the closing brace, when method comes last, but at 43, the end of
// the method's value, when another member follows. The text can change too: a decision of 5 gives
// "expected value" when read directly and "invalid type: integer `5`, expected string or map" when
// held.
TEST(RequestShapeTest, ParamsMembers) {
  // The limit rows sit on the edge of u64: 18446744073709551615 fits, while one more is read as a
  // floating point number and fails on its type rather than its range. A number written 5.0 or 1e2
  // is refused even though its value is whole.
  const Case cases[] = {
      {R"({"method":"runs_list","params":{}})", "runs_list"},
      {R"({"method":"runs_list","params":{"limit":0}})", "runs_list"},
      {R"({"method":"runs_list","params":{"limit":18446744073709551615}})", "runs_list"},
      {R"({"method":"runs_list","params":{"limit":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 42"},
      {R"({"method":"runs_list","params":{"limit":5.0}})",
       "invalid type: floating point `5.0`, expected u64 at line 1 column 43"},
      {R"({"method":"runs_list","params":{"limit":1e2}})",
       "invalid type: floating point `100.0`, expected u64 at line 1 column 43"},
      {R"({"method":"runs_list","params":{"limit":18446744073709551616}})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 60"},
      {R"({"method":"runs_list","params":{"limit":"5"}})",
       "invalid type: string \"5\", expected u64 at line 1 column 43"},
      {R"({"method":"runs_list","params":{"limit":1,"limit":2}})",
       "duplicate field `limit` at line 1 column 49"},
      {R"({"method":"approvals_decide","params":{}})",
       "missing field `approval_id` at line 1 column 40"},
      {R"({"method":"approvals_decide","params":{"approval_id":"__x"}})",
       "missing field `decision` at line 1 column 59"},
      {R"({"method":"approvals_decide","params":{"approval_id":"__x","decision":"Accept"}})",
       "unknown variant `Accept`, expected one of `accept`, `decline`, `accept_for_session` at "
       "line 1 column 78"},
      {R"({"method":"approvals_decide","params":{"approval_id":"__x","decision":5}})",
       "expected value at line 1 column 71"},
      {R"({"params":{"approval_id":"__x","decision":5},"method":"approvals_decide"})",
       "invalid type: integer `5`, expected string or map at line 1 column 73"},
      {R"({"params":{"approval_id":"a","decision":{"accept":null,"decline":null}},"method":"approvals_decide","x":1})",
       "invalid value: map, expected map with a single key at line 1 column 99"},
      {R"({"method":"approvals_decide","params":{"approval_id":"a","decision":{"decline":null}}})",
       "approvals_decide"},
      {R"({"method":"runner_remove_local","params":{}})",
       "missing field `runner` at line 1 column 43"},
      {R"({"method":"runner_activate_local","params":{}})",
       "missing field `runner` at line 1 column 45"},
      {R"({"method":"runner_activate_local","params":{"runner":null}})",
       "invalid type: unit value, expected a string at line 1 column 57"},
      {R"({"method":"runs_get","params":{"run_id":"67e55044"}})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 8 at "
       "line 1 column 50"},
      {R"({"method":"runs_get","params":{"run_id":5}})",
       "invalid type: integer `5`, expected a formatted UUID string at line 1 column 41"},
      {R"({"method":"config_update","params":{}})", "missing field `patch` at line 1 column 37"},
      {R"({"params":{"limit":-1},"method":"runs_list"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 44"},
      {R"({"params":{"limit":-1},"method":"runs_list","x":2})",
       "invalid value: integer `-1`, expected u64 at line 1 column 43"},
      {R"({"params":{"limit":-1},"method":"runs_lis"})", unknown("runs_lis", 42)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(outcome(c.line), c.expected);
  }
}

// Checks what ends up in the Request, which the outcome tables cannot show.
TEST(RequestShapeTest, DecodedValues) {
  auto list =
      decode_request(R"({"method":"runs_list","params":{"limit":null,"runner":"a","x":[1]}})");
  ASSERT_TRUE(list.ok()) << list.error().message();
  // A null limit counts as none, and the unknown member x is skipped without an error.
  EXPECT_EQ(list->limit, std::nullopt);
  EXPECT_EQ(list->runner, "a");

  auto max = decode_request(R"({"method":"runs_list","params":{"limit":18446744073709551615}})");
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(max->limit, 18446744073709551615ull);

  // Upper case, braces, the urn prefix and bare hex digits must give one and the same UUID. The
  // last two rows also send it through held params and through the array envelope.
  const char* forms[] = {
      R"({"method":"runs_get","params":{"run_id":"67E55044-10B1-426F-9247-BB680E5FE0C8"}})",
      R"({"method":"runs_get","params":{"run_id":"{67e55044-10b1-426f-9247-bb680e5fe0c8}"}})",
      R"({"params":{"run_id":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"},"method":"runs_get"})",
      R"(["runs_get",{"run_id":"67e5504410b1426f9247bb680e5fe0c8"}])",
  };
  for (const char* f : forms) {
    SCOPED_TRACE(f);
    auto r = decode_request(f);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->run_id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  }

  auto decide = decode_request(
      R"({"params":{"approval_id":"__x","decision":"accept_for_session"},"method":"approvals_decide"})");
  ASSERT_TRUE(decide.ok());
  EXPECT_EQ(decide->approval_id, "__x");
  // The index of accept_for_session in kDecisions.
  EXPECT_EQ(decide->decision, 2u);

  auto patch = decode_request(R"({"method":"config_update","params":{"patch":null}})");
  ASSERT_TRUE(patch.ok());
  // Null is an accepted patch; the ok() check above is what shows that it was not taken for a
  // missing one.
  EXPECT_TRUE(patch->patch.is_null());
  auto merged = decode_request(
      R"({"params":{"patch":{"b":1,"a":{"x":1},"a":{"y":2}},"runner":"r"},"method":"config_update"})");
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  // Inside the free-form patch a repeated key is no error, unlike a repeated record member. The
  // last "a" replaces the first whole, so x is gone, and the keys come out sorted.
  EXPECT_EQ(merged->patch.dump(), R"({"a":{"y":2},"b":1})");
  EXPECT_EQ(merged->runner, "r");
}

// Builds a config_update line whose deepest point is the given number of levels; it needs levels
// of at least 2, or the bracket count would go negative. For 127 it writes 125 nested arrays.
std::string patch_nested(int levels) {
  // The envelope and params are two levels; the patch brings the rest.
  int inner = levels - 2;
  return R"({"method":"config_update","params":{"patch":)" +
         std::string(static_cast<std::size_t>(inner), '[') +
         std::string(static_cast<std::size_t>(inner), ']') + "}}";
}

// Pins the limit at 127 open levels. The text before the patch is 44 characters long, so with 126
// brackets the 128th level opens at column 44 + 126 = 170, where the error is reported.
TEST(RequestShapeTest, NestingLimitCountsTheEnvelope) {
  EXPECT_EQ(outcome(patch_nested(127)), "config_update");
  EXPECT_EQ(outcome(patch_nested(128)),
            "recursion limit exceeded at line 1 column " + std::to_string(44 + 126));
  // Held before the method, the patch is limited the same way.
  std::string held = R"({"params":{"patch":)" + std::string(126, '[') + std::string(126, ']') +
                     R"(},"method":"config_update"})";
  // Here 19 characters come before the patch, so its 126th bracket is at column 19 + 126 = 145.
  // The error points into the patch and not at the method that follows.
  EXPECT_EQ(outcome(held), "recursion limit exceeded at line 1 column 145");
  // A skipped member may nest deeper.
  std::string deep =
      R"({"x":)" + std::string(300, '[') + std::string(300, ']') + R"(,"method":"status_get"})";
  EXPECT_EQ(outcome(deep), "status_get");
}

}  // namespace request_shape_test
}  // namespace korvel::json
