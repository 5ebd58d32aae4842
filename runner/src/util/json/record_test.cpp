// Records: presence rules, the array form, repeated and unknown members, the
// three sources, and the status records as the desktop reads them.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/json/decoder.h"
#include "util/json/dom.h"
#include "util/json/raw_value.h"
#include "util/json/util_types.h"

namespace korvel::json {
namespace record_test {

// The order must match the names below: the decoder is given only the list of names, and the
// fourth, awaiting_reauth, must come out as the fourth enumerator.
enum class RunnerStatus { kIdle, kBusy, kReconnecting, kAwaitingReauth };
constexpr std::string_view kRunnerStatus[] = {"idle", "busy", "reconnecting", "awaiting_reauth"};

// Takes the bare name, and also an object with the name as its one key and null as the value. A
// string outside the list is refused with the whole list in the message, and case counts: "Busy"
// is not "busy".
Status decode_json(Decoder& d, RunnerStatus& s) { return d.unit_enum(kRunnerStatus, s); }

struct TokenUsage {
  std::uint64_t input = 0, output = 0, total = 0;
};
// The quoted name is what error messages show, and the order of the calls is the order of elements
// in the array form, so moving a line changes how [1,2,3] is read.
Status decode_json(Decoder& d, TokenUsage& v) {
  return d.record("struct TokenUsage", [&](Fields& f) {
    f.required("input", v.input);
    f.required("output", v.output);
    f.required("total", v.total);
  });
}

struct CurrentRun {
  util::Uuid run_id;
  std::optional<std::string> thread_id;
  std::string status;
  util::Timestamp started_at;
  std::uint64_t events = 0;
};
Status decode_json(Decoder& d, CurrentRun& v) {
  return d.record("struct CurrentRunSummary", [&](Fields& f) {
    f.required("run_id", v.run_id);
    f.optional("thread_id", v.thread_id);
    f.required("status", v.status);
    f.required("started_at", v.started_at);
    f.required("events", v.events);
  });
}

struct Runner {
  util::Uuid runner_id;
  std::string name;
  std::optional<std::string> project_slug;
  std::optional<util::Uuid> pod_id;
  RunnerStatus status = RunnerStatus::kIdle;
  bool connected = false;
  std::optional<CurrentRun> current_run;
  std::uint64_t approvals_pending = 0;
  std::optional<std::string> last_heartbeat;
  std::optional<std::string> last_session_open;
  std::uint32_t consecutive_bootstrap_failures = 0;
  std::optional<TokenUsage> observability;
};
// Optional and defaulted members may both be missing from an object. They part in the array form:
// an array may end before a defaulted member but not before an optional one, so last_heartbeat
// needs its element, if only a null, while the three members after it need none. Null is refused
// for a defaulted member whose type cannot hold it, such as connected.
Status decode_json(Decoder& d, Runner& v) {
  return d.record("struct RunnerStatusSnapshot", [&](Fields& f) {
    f.required("runner_id", v.runner_id);
    f.required("name", v.name);
    f.defaulted("project_slug", v.project_slug);
    f.defaulted("pod_id", v.pod_id);
    f.required("status", v.status);
    f.defaulted("connected", v.connected);
    f.optional("current_run", v.current_run);
    f.required("approvals_pending", v.approvals_pending);
    f.optional("last_heartbeat", v.last_heartbeat);
    f.defaulted("last_session_open", v.last_session_open);
    f.defaulted("consecutive_bootstrap_failures", v.consecutive_bootstrap_failures);
    f.defaulted("observability", v.observability);
  });
}

constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Holds just the four required members, so a row adds only what it is about. The extra text must
// be empty or begin with a comma. The fixed part is 101 bytes long, which explains the columns in
// the table: a second "name" key fills bytes 103 to 108 and is refused at 108.
std::string runner_object(std::string_view extra) {
  return std::string(R"({"runner_id":")") + std::string(kId) +
         R"(","name":"r1","status":"busy","approvals_pending":2)" + std::string(extra) + "}";
}

// Decodes straight from the text, so faults carry a position, and leftover text after the value is
// a fault too.
template <typename T>
std::string outcome(std::string_view text) {
  auto r = decode<T>(text);
  return r.ok() ? "ok" : r.error().message();
}

// Parses to a tree first and decodes from that. The prefix keeps a fault in the test's own text
// from being taken for the record's answer.
template <typename T>
std::string tree_outcome(std::string_view text) {
  auto tree = parse_tree(text);
  if (!tree.ok()) return "bad test input: " + tree.error().message();
  auto r = decode_tree<T>(*tree);
  return r.ok() ? "ok" : r.error().message();
}

struct Case {
  std::string text;
  std::string expected;
};

// A missing member is noticed at the closing brace: {"name":"r"} is refused at column 12, its last
// byte, and the message names the first absent required member in declared order. A repeat is
// refused at its key, before its value is looked at, so a second status of "Busy" is a duplicate
// and not an unknown variant. Members the record does not know may repeat.
TEST(RecordTest, PresenceRulesOfTheObjectForm) {
  const Case cases[] = {
      {runner_object(""), "ok"},
      {runner_object(R"(,"pools":[1],"x":{"y":[]})"), "ok"},
      {runner_object(R"(,"current_run":null,"observability":null,"pod_id":null)"), "ok"},
      {runner_object(R"(,"name":"again")"), "duplicate field `name` at line 1 column 108"},
      {runner_object(R"(,"x":1,"x":2)"), "ok"},
      {R"({"runner_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"r","status":"busy"})",
       "missing field `approvals_pending` at line 1 column 79"},
      {R"({"name":"r"})", "missing field `runner_id` at line 1 column 12"},
      {runner_object(R"(,"connected":null)"),
       "invalid type: null, expected a boolean at line 1 column 118"},
      {runner_object(R"(,"status":"Busy")"), "duplicate field `status` at line 1 column 110"},
      {R"({"runner_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"r","status":"Busy"})",
       "unknown variant `Busy`, expected one of `idle`, `busy`, `reconnecting`, "
       "`awaiting_reauth` at line 1 column 78"},
      {runner_object(R"(,"consecutive_bootstrap_failures":4294967295)"), "ok"},
      {runner_object(R"(,"consecutive_bootstrap_failures":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 145"},
      {runner_object(R"(,"current_run":{"run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"),
       "missing field `status` at line 1 column 165"},
      {runner_object(R"(,"observability":[1,2])"),
       "invalid length 2, expected struct TokenUsage with 3 elements at line 1 column 123"},
      {R"({"runner_id":"67e55044","name":"r"})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 8 at "
       "line 1 column 23"},
      {R"([])",
       "invalid length 0, expected struct RunnerStatusSnapshot with 12 elements at line "
       "1 column 2"},
      {R"("x")",
       "invalid type: string \"x\", expected struct RunnerStatusSnapshot at line 1 "
       "column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<Runner>(c.text), c.expected);
  }
}

TEST(RecordTest, StatusValuesDecode) {
  auto r = decode<Runner>(runner_object(
      R"(,"status":{"reconnecting":null})"
      R"(,"current_run":{"run_id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","thread_id":null,)"
      R"("status":"running","started_at":"2024-01-01T00:00:00+02:00","events":7})"));
  // "status" given twice is refused even when the second is an object.
  ASSERT_FALSE(r.ok());
  // Covers other spellings in one text: a UUID as a URN and as 32 bare digits, the status as an
  // object, and the run as an array of its five members in declared order.
  auto ok =
      decode<Runner>(R"({"runner_id":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8","name":"r",)"
                     R"("status":{"awaiting_reauth":null},"approvals_pending":0,)"
                     R"("current_run":["67e5504410b1426f9247bb680e5fe0c8",null,"running",)"
                     R"("2024-01-01T00:00:00+02:00",7]})");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->runner_id.to_string(), kId);
  EXPECT_EQ(ok->status, RunnerStatus::kAwaitingReauth);
  ASSERT_TRUE(ok->current_run);
  EXPECT_EQ(ok->current_run->events, 7u);
  // Midnight at +02:00 is 22:00 UTC on the day before, and the formatter writes UTC.
  EXPECT_EQ(util::format_rfc3339(ok->current_run->started_at), "2023-12-31T22:00:00Z");
  EXPECT_FALSE(ok->connected);
  EXPECT_EQ(ok->consecutive_bootstrap_failures, 0u);
}

TEST(RecordTest, ArrayFormTakesMembersByPosition) {
  // Nine elements reach last_heartbeat, the last member an array may not leave out.
  const std::string nine =
      std::string(R"([")") + std::string(kId) + R"(","r",null,null,"idle",true,null,3,null)";
  // The length in the message is the position at which a needed element was missing, which can
  // exceed the size of the array. The last row has five elements: connected, the sixth member,
  // takes its default, so the fault comes at current_run with six positions behind it. A
  // thirteenth element counts as trailing characters.
  const Case cases[] = {
      {nine + "]", "ok"},
      {nine + R"(,null,5,null])", "ok"},
      {nine + R"(,null,5,null,1])", "trailing characters at line 1 column 91"},
      {nine + R"(,null,5,null,])", "trailing comma at line 1 column 91"},
      {std::string(R"([")") + std::string(kId) + R"(","r",null,null,"idle",true,null,3])",
       "invalid length 8, expected struct RunnerStatusSnapshot with 12 elements at line 1 "
       "column 73"},
      {std::string(R"([")") + std::string(kId) + R"(","r",null,null,"idle"])",
       "invalid length 6, expected struct RunnerStatusSnapshot with 12 elements at line 1 "
       "column 61"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<Runner>(c.text), c.expected);
  }
  auto r = decode<Runner>(nine + "]");
  ASSERT_TRUE(r.ok());
  // true and 3 stand at the sixth and eighth places, so a shift in the positions would show here.
  EXPECT_TRUE(r->connected);
  EXPECT_EQ(r->approvals_pending, 3u);
}

TEST(RecordTest, TreeAndBufferedSourcesDifferOnlyWhereTheyMust) {
  // Tree source: no positions; members come in key order, repeated keys were
  // collapsed; extra elements count the whole array.
  const Case runner_cases[] = {
      {runner_object(""), "ok"},
      {R"({"name":"r"})", "missing field `runner_id`"},
      {runner_object(R"(,"connected":null)"), "invalid type: null, expected a boolean"},
  };
  for (const auto& c : runner_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tree_outcome<Runner>(c.text), c.expected);
  }
  // A repeated input was already reduced to its last value when the tree was built, so the
  // duplicate that decoding from text refuses cannot be seen here.
  const Case usage_cases[] = {
      {R"([1,2,3,4])", "invalid length 4, expected fewer elements in array"},
      {R"({"input":1,"output":2,"total":3,"input":4})", "ok"},
      // Members are read in key order: "input" comes first whatever the text.
      {R"({"input":-1,"output":"x"})", "invalid value: integer `-1`, expected u64"},
      {R"({"output":"x","input":-1})", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : usage_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tree_outcome<TokenUsage>(c.text), c.expected);
  }
  // Buffered source: member order and repeats kept; extra elements counted
  // against what the record took.
  auto buffered = [](std::string_view text) {
    auto r = decode_buffered<TokenUsage>(text);
    return r.ok() ? std::string("ok") : r.error().message();
  };
  // Five is the full length of the array and three the number the record took.
  EXPECT_EQ(buffered("[1,2,3,4,5]"), "invalid length 5, expected 3 elements in sequence");
  EXPECT_EQ(buffered(R"({"input":1,"input":2})"), "duplicate field `input`");
  // output comes first in the text and so is the one reported, while the tree above refuses the
  // same text for input.
  EXPECT_EQ(buffered(R"({"output":"x","input":-1})"), "invalid type: string \"x\", expected u64");
}

// The reply records of the cloud: a poll reply with its frames.
struct PollMessage {
  std::string stream_id;
  std::string mid;
  std::string type;
  // Holds any JSON value, null included: a null body satisfies the required rule, and only an
  // absent one is reported as missing.
  nlohmann::json body;
};
// mid and type may be absent but not null, because they are plain strings.
Status decode_json(Decoder& d, PollMessage& m) {
  return d.record("struct PollMessage", [&](Fields& f) {
    f.required("stream_id", m.stream_id);
    f.defaulted("mid", m.mid);
    f.defaulted("type", m.type);
    f.required("body", m.body);
  });
}
struct PollResponse {
  std::vector<PollMessage> messages;
  // Wider than protocol_version: the optional wrapper keeps the range of its inner type, so
  // 4294967296 is refused there as one above the largest u32.
  std::optional<std::uint64_t> long_poll_interval_secs;
  std::optional<std::uint32_t> protocol_version;
};
Status decode_json(Decoder& d, PollResponse& p) {
  return d.record("struct PollResponse", [&](Fields& f) {
    f.required("messages", p.messages);
    f.defaulted("long_poll_interval_secs", p.long_poll_interval_secs);
    f.defaulted("protocol_version", p.protocol_version);
  });
}

TEST(RecordTest, CloudReplyBodies) {
  // The row with 200 brackets shows that nesting is counted from the outermost value. The reply,
  // its array and the message take three levels and the body starts at byte 38, so its 125th
  // bracket is level 128 and stands at column 162. In the last row the three members use up [], 5
  // and 4, and the 3 at column 9 is left over.
  const Case cases[] = {
      {R"({"messages":[]})", "ok"},
      {"{\"messages\":[]}\n", "ok"},
      {R"({"messages":null})", "invalid type: null, expected a sequence at line 1 column 16"},
      {R"({})", "missing field `messages` at line 1 column 2"},
      {R"({"messages":[{"stream_id":"1","body":null,"x":{"y":1}}]})", "ok"},
      {R"({"messages":[{"stream_id":"1","mid":null,"body":1}]})",
       "invalid type: null, expected a string at line 1 column 40"},
      {R"({"messages":[{"stream_id":"1"}]})", "missing field `body` at line 1 column 30"},
      {R"({"messages":[{"stream_id":"1","stream_id":"2","body":1}]})",
       "duplicate field `stream_id` at line 1 column 41"},
      {R"({"messages":[],"long_poll_interval_secs":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 43"},
      {R"({"messages":[],"long_poll_interval_secs":25.5})",
       "invalid type: floating point `25.5`, expected u64 at line 1 column 45"},
      {R"({"messages":[],"long_poll_interval_secs":1e2})",
       "invalid type: floating point `100.0`, expected u64 at line 1 column 44"},
      {R"({"messages":[],"protocol_version":4294967295})", "ok"},
      {R"({"messages":[],"protocol_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 44"},
      {R"({"messages":[]} {"messages":[]})", "trailing characters at line 1 column 17"},
      {"\xEF\xBB\xBF{\"messages\":[]}", "expected value at line 1 column 1"},
      {R"({"messages":[{"stream_id":"1","body":)" + std::string(200, '[') + std::string(200, ']') +
           "}]}",
       "recursion limit exceeded at line 1 column 162"},
      {R"([[]])", "ok"},
      {R"([[],5])", "ok"},
      {R"([[],5,4,3])", "trailing characters at line 1 column 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<PollResponse>(c.text), c.expected);
  }
}

struct Strict {
  std::string a;
  std::optional<std::string> b;
};
Status decode_json(Decoder& d, Strict& v) {
  // With positional off an array is refused outright, and with deny_unknown on a strange key is a
  // fault. The records above pass no options, so they take arrays and let unknown members by.
  return d.record(
      "struct Strict",
      [&](Fields& f) {
        f.required("a", v.a);
        f.optional("b", v.b);
      },
      RecordOptions{.positional = false, .deny_unknown = true});
}

TEST(RecordTest, DenyUnknownAndObjectOnly) {
  // Refused once the key has been read, at byte 12, with the known names listed in declared order.
  EXPECT_EQ(outcome<Strict>(R"({"a":"x","c":1})"),
            "unknown field `c`, expected `a` or `b` at line 1 column 12");
  EXPECT_EQ(outcome<Strict>(R"(["x"])"),
            "invalid type: sequence, expected struct Strict at line 1 column 1");
  EXPECT_EQ(outcome<Strict>(R"({"a":"x"})"), "ok");
}

TEST(RecordTest, ScalarsRefuseOtherKinds) {
  // The members are all defaulted, so a row can name just the one it tests.
  struct Scalars {
    std::int64_t i = 0;
    std::uint32_t u = 0;
    double f = 0;
    std::vector<std::string> list;
    std::map<std::string, std::uint64_t> counts;
    RawValue raw;
    nlohmann::json any;
  };
  // A function cannot be defined inside another, but a local class may have one as a member, so
  // this local type is decoded through a static method called by name.
  struct Out {
    static Status decode(Decoder& d, Scalars& v) {
      return d.record("struct Scalars", [&](Fields& f) {
        f.defaulted("i", v.i);
        f.defaulted("u", v.u);
        f.defaulted("f", v.f);
        f.defaulted("list", v.list);
        f.defaulted("counts", v.counts);
        f.defaulted("raw", v.raw);
        f.defaulted("any", v.any);
      });
    }
  };
  // Calls the decoder by hand, so it must check the end of the text itself. That happens only
  // after the record succeeds, so an earlier fault is not lost.
  auto run = [](std::string_view text) {
    Decoder d(text);
    Scalars s;
    Status st = Out::decode(d, s);
    if (st.ok()) st = d.finish();
    return st.ok() ? std::string("ok") : st.error().message();
  };
  // 9223372036854775808 is one above the largest i64: still an integer, so the fault is an invalid
  // value and not an invalid type. The last two rows show that raw text is checked as strictly as
  // a parsed value, since a plain skip would let a number as large as 1e999 pass.
  const Case cases[] = {
      {R"({"i":-9223372036854775808,"u":4294967295,"f":1,"list":[],"counts":{}})", "ok"},
      {R"({"i":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"},
      {R"({"u":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      // "-0" is zero, not a negative number; "-0.0" is a fraction like any other.
      {R"({"u":-0,"i":-0})", "ok"},
      {R"({"u":-0.0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 9"},
      {R"({"u":true})", "invalid type: boolean `true`, expected u32 at line 1 column 9"},
      {R"({"u":[1]})", "invalid type: sequence, expected u32 at line 1 column 5"},
      {R"({"f":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 8"},
      {R"({"list":[1]})", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"({"list":{}})", "invalid type: map, expected a sequence at line 1 column 8"},
      {R"({"counts":{"a":1,"b":-2}})",
       "invalid value: integer `-2`, expected u64 at line 1 column 23"},
      {R"({"raw":[1,]})", "trailing comma at line 1 column 11"},
      {R"({"raw":1e999})", "number out of range at line 1 column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(run(c.text), c.expected);
  }

  Decoder d(R"({"raw": {"b":1, "a":[1.50,"\u0041"], "b":2}, "any": {"b":1,"a":-0.0}})");
  Scalars s;
  ASSERT_TRUE(Out::decode(d, s).ok());
  // The raw member keeps its text as written: the spaces, the zero in 1.50, the escape and the
  // repeated b. The tree member below is written anew with sorted keys, though -0.0 keeps its
  // sign.
  EXPECT_EQ(s.raw.text, R"({"b":1, "a":[1.50,"\u0041"], "b":2})");
  EXPECT_EQ(s.any.dump(), R"({"a":-0.0,"b":1})");
}

// Asks for a u64 and offers something else, so the message must describe what was found. For null
// the style changes only that wording, not the expected type or the column.
TEST(RecordTest, FoundStylesWriteNullAndFloatsTheirWay) {
  auto with = [](std::string_view text, FoundStyle style) {
    auto r = decode<std::uint64_t>(text, DecodeOptions{.found = style});
    return r.ok() ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(with("null", FoundStyle::kNull), "invalid type: null, expected u64 at line 1 column 4");
  EXPECT_EQ(with("null", FoundStyle::kUnitValue),
            "invalid type: unit value, expected u64 at line 1 column 4");
  EXPECT_EQ(with("1e300", FoundStyle::kNull),
            "invalid type: floating point `1e300`, expected u64 at line 1 column 5");
  EXPECT_EQ(with("1e-7", FoundStyle::kUnitValue),
            "invalid type: floating point `0.0000001`, expected u64 at line 1 column 4");
  // One above the largest u64, so it is read as a double. The fault is therefore one of type, and
  // the message shows the double's shortest digits, not the digits of the text.
  EXPECT_EQ(with("18446744073709551616", FoundStyle::kNull),
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column "
            "20");
}

// The shortest style has turned to an exponent by 1e16 and by 0.000001, while the plain one writes
// the digits out. A whole value written without an exponent ends in ".0", which sets it apart from
// an integer.
TEST(RecordTest, FloatTextsOfBothStyles) {
  struct F {
    double v;
    std::string shortest;
    std::string plain;
  };
  // In the plain style the largest double has 309 digits before the point: 17 significant ones and
  // 292 zeros. Infinity keeps its sign, NaN does not.
  const F cases[] = {
      {5.0, "5.0", "5.0"},
      {0.1, "0.1", "0.1"},
      {-0.0, "-0.0", "-0.0"},
      {123.456, "123.456", "123.456"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {1e16, "1e16", "10000000000000000.0"},
      {1.5e-7, "1.5e-7", "0.00000015"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "0.00001", "0.00001"},
      {0.000001, "1e-6", "0.000001"},
      {1.7976931348623157e308, "1.7976931348623157e308",
       "17976931348623157" + std::string(292, '0') + ".0"},
      // No digits to take: these once read past a stack buffer.
      {std::numeric_limits<double>::infinity(), "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shortest);
    EXPECT_EQ(format_float_found(c.v, FoundStyle::kNull), c.shortest);
    EXPECT_EQ(format_float_found(c.v, FoundStyle::kUnitValue), c.plain);
  }
}

}  // namespace record_test
}  // namespace korvel::json
