// Enumerations in the forms the wire protocols use: adjacently tagged replies,
// internally tagged cloud messages (decoded from a parsed tree), externally
// tagged states, and untagged agent lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "util/json/decoder.h"
#include "util/json/dom.h"
#include "util/json/util_types.h"

namespace korvel::json {
namespace enum_test {

// One table row: the input, and either the variant name or the full error message it must give.
struct Case {
  std::string text;
  std::string expected;
};

// ------------------------------------------- adjacently tagged: replies

struct RpcError {
  std::int64_t code = 0;
  std::string message;
};
Status decode_json(Decoder& d, RpcError& e) {
  return d.record("struct RpcError", [&](Fields& f) {
    f.required("code", e.code);
    f.required("message", e.message);
  });
}

// The order matters: a name's position is the `kind` that the switch below works with, so "ack" is
// 2 and "chat_started" is 4.
constexpr std::string_view kReplies[] = {"status", "config", "ack", "error", "chat_started"};

// `kind` indexes kReplies. Of the other members, only those belonging to that kind are filled in.
struct Reply {
  std::size_t kind = 0;
  nlohmann::json config;
  RpcError error;
  util::Uuid chat_session_id;
  std::optional<std::string> local_session_id;
};

constexpr AdjacentTag kReplyTag{"result", "data", "adjacently tagged enum Response", kReplies};

// `data` is null when the reply has no "data" member. Otherwise it is either `d` itself or a
// decoder over a held copy, so the cases must read through `data` and not through `d`.
Status decode_json(Decoder& d, Reply& r) {
  return d.adjacently_tagged(kReplyTag, [&](std::size_t kind, Decoder* data) -> Status {
    r.kind = kind;
    // Only "ack" may come without data; the other kinds report the missing member themselves, as
    // the decoder leaves that choice to this callback.
    if (!data) return kind == 2 ? Status{} : Status(Err(missing_field("data")));
    switch (kind) {
      case 1:
        return decode_json(*data, r.config);
      case 2:
        return data->unit_payload("unit variant Response::Ack");
      case 3:
        return decode_json(*data, r.error);
      case 4:
        // An array is refused for this variant because positional is false, whereas RpcError, with
        // default options, also accepts [500,"x"].
        return data->record(
            "struct variant Response::ChatStarted",
            [&](Fields& f) {
              f.required("chat_session_id", r.chat_session_id);
              f.optional("local_session_id", r.local_session_id);
            },
            RecordOptions{.positional = false});
      default:
        // Reached by "status". Its payload is not looked at but must still be consumed, since the
        // decoder goes on to the next member from there.
        return data->skip();
    }
  });
}

// Folds both outcomes into one string, so a row can expect a name or a message.
std::string reply(std::string_view line) {
  auto r = decode<Reply>(line);
  if (!r.ok()) return r.error().message();
  return std::string(kReplies[r->kind]);
}

constexpr std::string_view kChatId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(EnumTest, AdjacentlyTaggedReplies) {
  // Columns count characters from 1. A missing "data" in {"result":"status"} is placed at the
  // closing brace, column 19, while a duplicate "result" is placed at the end of the second name,
  // column 24. The last two rows probe the nesting limit: the object plus 126 arrays makes 127
  // levels and passes, and one array more fails at column 153, which is 26 characters of prefix
  // plus the 127th bracket.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"result":"ack"})", "ack"},
      {R"({"result":"ack","data":null})", "ack"},
      {R"({"data":null,"result":"ack"})", "ack"},
      {R"(["ack",null])", "ack"},
      {R"(["ack"])",
       "invalid length 1, expected adjacently tagged enum Response at line 1 column 7"},
      {R"({"result":"ack","data":{}})",
       "invalid type: map, expected unit variant Response::Ack at line 1 column 25"},
      {R"({"result":"status"})", "missing field `data` at line 1 column 19"},
      {R"({"foo":1})", "missing field `result` at line 1 column 9"},
      {R"({"result":"ack","result":"ack"})", "duplicate field `result` at line 1 column 24"},
      {R"({"result":"Status","data":{}})",
       "unknown variant `Status`, expected one of `status`, `config`, `ack`, `error`, "
       "`chat_started` at line 1 column 18"},
      {R"({"result":"error","data":[500,"x"]})", "error"},
      {R"({"result":"error","data":[500]})",
       "invalid length 1, expected struct RpcError with 2 elements at line 1 column 30"},
      {R"({"result":"error","data":[500,"x",1]})", "trailing characters at line 1 column 35"},
      {R"({"data":[500,"x",1],"result":"error"})",
       "invalid length 3, expected 2 elements in sequence at line 1 column 37"},
      {R"({"result":"error","data":{"code":1.5,"message":"x"}})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 36"},
      {R"({"result":"chat_started","data":[1]})",
       "invalid type: sequence, expected struct variant Response::ChatStarted at line 1 column "
       "33"},
      {R"({"data":{"x":1},"result":"chat_started"})",
       "missing field `chat_session_id` at line 1 column 40"},
      {R"({"result":"config","data":)" + std::string(126, '[') + std::string(126, ']') + "}",
       "config"},
      {R"({"result":"config","data":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded at line 1 column 153"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(reply(c.text), c.expected);
  }
}

TEST(EnumTest, BothMemberOrdersGiveTheSameRecord) {
  const std::string data = std::string(R"({"chat_session_id":")") + std::string(kChatId) +
                           R"(","local_session_id":null,"extra":[1]})";
  // Tag first, so the payload is decoded directly from the input.
  auto direct = decode<Reply>(R"({"result":"chat_started","data":)" + data + "}");
  // Payload first, so it is held and decoded through a second decoder. The unknown member "extra"
  // must be read over on both paths.
  auto held = decode<Reply>(R"({"data":)" + data + R"(,"result":"chat_started"})");
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  ASSERT_TRUE(held.ok()) << held.error().message();
  EXPECT_EQ(direct->chat_session_id, held->chat_session_id);
  EXPECT_EQ(direct->local_session_id, std::nullopt);
  EXPECT_EQ(held->local_session_id, std::nullopt);

  // The outer array is positional, but the object inside it is not: its members may come in either
  // order.
  auto err = decode<Reply>(R"(["error",{"message":"m","code":-3}])");
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(err->error.code, -3);
  EXPECT_EQ(err->error.message, "m");
}

// --------------------------------- internally tagged, from a parsed tree

constexpr std::string_view kServerTags[] = {"ping", "cancel", "assign", "decide"};
// Shared by the "decide" message and the resolved approval state, so reordering these names
// changes the index stored by both.
constexpr std::string_view kDecisions[] = {"accept", "decline", "accept_for_session"};

// `tag` indexes kServerTags and `decision` indexes kDecisions; the remaining members are set
// according to the tag.
struct ServerMsg {
  std::size_t tag = 0;
  std::string ts;
  util::Uuid run_id;
  std::optional<std::string> reason;
  std::string prompt;
  std::optional<std::string> repo_url;
  std::size_t decision = 0;
};

constexpr InternalTag kServerTag{"type", "internally tagged enum ServerMsg", kServerTags};

// The callback reads from `body`, which covers the whole message again with the tag marked to be
// skipped. That is why the records do not declare "type".
Status decode_json(Decoder& d, ServerMsg& m) {
  return d.internally_tagged(kServerTag, [&](std::size_t tag, Decoder& body) -> Status {
    m.tag = tag;
    switch (tag) {
      case 0:
        return body.record("struct variant ServerMsg::Ping",
                           [&](Fields& f) { f.required("ts", m.ts); });
      case 1:
        return body.record("struct variant ServerMsg::Cancel", [&](Fields& f) {
          f.required("run_id", m.run_id);
          f.optional("reason", m.reason);
        });
      case 2:
        return body.record("struct variant ServerMsg::Assign", [&](Fields& f) {
          f.required("run_id", m.run_id);
          f.required("prompt", m.prompt);
          f.optional("repo_url", m.repo_url);
        });
      default:
        // The last tag, index 3, needs no case of its own, as the decoder passes on only positions
        // found in kServerTags.
        return body.record("struct variant ServerMsg::Decide", [&](Fields& f) {
          f.required("run_id", m.run_id);
          // Uses field() because the target is a plain index: the names to match have to be
          // supplied along with it.
          f.field("decision", Presence::kRequired,
                  [&](Decoder& v) { return v.unit_enum(kDecisions, m.decision); });
        });
    }
  });
}

// Goes through a tree first, so members reach the decoder in key order and errors carry no
// position. The prefix sets a text that does not parse apart from one that does not decode.
std::string server_msg(std::string_view text) {
  auto tree = parse_tree(text);
  if (!tree.ok()) return "bad test input: " + tree.error().message();
  auto r = decode_tree<ServerMsg>(*tree);
  if (!r.ok()) return r.error().message();
  return std::string(kServerTags[r->tag]);
}

TEST(EnumTest, InternallyTaggedFromATree) {
  const std::string id = std::string(kChatId);
  // Lengths leave out the tag: ["cancel",id] counts 1 of 2 fields, and "reason" is needed there
  // although an object may omit it. A decision may be "accept" or {"accept":null}, while {} has no
  // variant name and fails the single-key check.
  const Case cases[] = {
      {R"({"type":"ping","ts":"t","extra":[1,2]})", "ping"},
      {R"({"ts":"t"})", "missing field `type`"},
      {R"({})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type":"Ping"})",
       "unknown variant `Ping`, expected one of `ping`, `cancel`, `assign`, `decide`"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum ServerMsg"},
      {R"(null)", "invalid type: null, expected internally tagged enum ServerMsg"},
      {R"({"type":"assign","run_id":")" + id + R"(","prompt":null})",
       "invalid type: null, expected a string"},
      {R"({"type":"assign","run_id":")" + id + R"(","prompt":"p","repo_url":null})", "assign"},
      // Members are read in key order: "prompt" sorts before "run_id".
      {R"({"type":"assign","run_id":"x","prompt":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"type":"assign"})", "missing field `run_id`"},
      {R"(["ping","t"])", "ping"},
      {R"(["cancel",")" + id + R"("])",
       "invalid length 1, expected struct variant ServerMsg::Cancel with 2 elements"},
      {R"(["ping","t",1])", "invalid length 2, expected 1 element in sequence"},
      {R"({"type":"decide","run_id":")" + id + R"(","decision":{"accept":null}})", "decide"},
      {R"({"type":"decide","run_id":")" + id + R"(","decision":"Accept"})",
       "unknown variant `Accept`, expected one of `accept`, `decline`, `accept_for_session`"},
      {R"({"type":"decide","run_id":")" + id + R"(","decision":1})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"type":"decide","run_id":")" + id + R"(","decision":{}})",
       "invalid value: map, expected map with a single key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(server_msg(c.text), c.expected);
  }
}

TEST(EnumTest, InternallyTaggedFromText) {
  // From text, faults of the tag are placed; faults of the body come from the
  // held copy and are placed by the record that encloses the message.
  auto text = [](std::string_view t) {
    auto r = decode<ServerMsg>(t);
    return r.ok() ? std::string(kServerTags[r->tag]) : r.error().message();
  };
  EXPECT_EQ(text(R"({"ts":"t","type":"ping"})"), "ping");
  EXPECT_EQ(text(R"({"ts":"t"})"), "missing field `type` at line 1 column 10");
  // Column 21 is the end of the second "type", before its value is read.
  EXPECT_EQ(text(R"({"type":"ping","type":"ping"})"), "duplicate field `type` at line 1 column 21");
  // Column 14 is the closing quote of "pong", not the brace after it.
  EXPECT_EQ(text(R"({"type":"pong"})"),
            "unknown variant `pong`, expected one of `ping`, `cancel`, `assign`, `decide` at line "
            "1 column 14");
  // The scan for the tag trips over this trailing comma, so it is reported with a position and
  // before the absence of "ts" is noticed.
  EXPECT_EQ(text(R"({"type":"ping","x":[1,]})"), "trailing comma at line 1 column 23");
  // Found by the body's decoder, with no enclosing record to place it, so the message has no
  // position.
  EXPECT_EQ(text(R"({"type":"ping"})"), "missing field `ts`");

  struct Frame {
    ServerMsg body;
  };
  // Wraps the message in a record, which gives the body's fault a position.
  auto framed = [](std::string_view t) {
    Frame f;
    Decoder d(t);
    Status st = d.record("struct Frame", [&](Fields& fs) { fs.required("body", f.body); });
    return st.ok() ? std::string("ok") : st.error().message();
  };
  // The outer brace directly follows the message, and the fault is placed on it, at column 24.
  EXPECT_EQ(framed(R"({"body":{"type":"ping"}})"), "missing field `ts` at line 1 column 24");
  // A comma follows instead, so the fault stays at the message's own closing brace, column 23.
  EXPECT_EQ(framed(R"({"body":{"type":"ping"},"x":1})"), "missing field `ts` at line 1 column 23");
}

// ------------------------------------------ externally tagged with data

constexpr std::string_view kApprovalStates[] = {"pending", "resolved", "expired"};

// `state` indexes kApprovalStates. `decision` and `source` are filled in for "resolved" alone.
struct ApprovalStatus {
  std::size_t state = 0;
  std::size_t decision = 0;
  std::string source;
};

Status decode_json(Decoder& d, ApprovalStatus& s) {
  return d.external(kApprovalStates, [&](Variant& v) -> Status {
    s.state = v.index();
    // Position 1 is "resolved", the one state with data. The others must be a bare name or have a
    // null payload.
    if (v.index() != 1) return v.unit();
    return v.record("struct variant ApprovalStatus::Resolved", [&](Fields& f) {
      f.field("decision", Presence::kRequired,
              [&](Decoder& inner) { return inner.unit_enum(kDecisions, s.decision); });
      f.required("source", s.source);
    });
  });
}

TEST(EnumTest, ExternallyTaggedStates) {
  auto text = [](std::string_view t) {
    auto r = decode<ApprovalStatus>(t);
    return r.ok() ? std::string(kApprovalStates[r->state]) : r.error().message();
  };
  // Dereferences the parse result unchecked, so the inputs given to it must be valid JSON.
  auto tree = [](std::string_view t) {
    auto r = decode_tree<ApprovalStatus>(*parse_tree(t));
    return r.ok() ? std::string(kApprovalStates[r->state]) : r.error().message();
  };
  EXPECT_EQ(text(R"("pending")"), "pending");
  EXPECT_EQ(text(R"({"expired":null})"), "expired");
  EXPECT_EQ(text(R"({"resolved":{"decision":"accept","source":"cli"}})"), "resolved");
  // The record is positional by default, so its fields may come as an array in declaration order.
  EXPECT_EQ(text(R"({"resolved":["decline","cli"]})"), "resolved");
  // A bare name has no payload to read as a record. The message is the variant's own fixed
  // wording, without a position.
  EXPECT_EQ(text(R"("resolved")"), "invalid type: unit variant, expected struct variant");
  EXPECT_EQ(text(R"({"pending":1})"),
            "invalid type: integer `1`, expected unit at line 1 column 12");
  // Column 15 is the end of the first null: the value is complete there and a closing brace had to
  // follow.
  EXPECT_EQ(text(R"({"pending":null,"expired":null})"), "expected value at line 1 column 15");
  EXPECT_EQ(text(R"({"resolved":5})"),
            "invalid type: integer `5`, expected struct variant ApprovalStatus::Resolved at line 1 "
            "column 13");
  EXPECT_EQ(text(R"(5)"), "expected value at line 1 column 1");
  // From a tree the payload's type is checked before record() runs, so the struct's name is absent
  // from the message.
  EXPECT_EQ(tree(R"({"resolved":5})"), "invalid type: integer `5`, expected struct variant");
  // The same input from text is a plain "expected value", as seen above.
  EXPECT_EQ(tree(R"(5)"), "invalid type: integer `5`, expected string or map");
  // No member to name the variant, so the count of 0 is refused before a name is read.
  EXPECT_EQ(tree(R"({})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(tree(R"({"resolved":{"source":"s","decision":"decline"}})"), "resolved");
}

// -------------------------------------------------------------- untagged

struct Incoming {
  bool is_response = false;
  std::uint64_t id = 0;
  std::optional<nlohmann::json> result;
  std::string method;
  nlohmann::json params;
};

// Both alternatives write to the same `in`, so each starts by resetting it. Response is tried
// first and wins when the input fits both.
Status decode_json(Decoder& d, Incoming& in) {
  auto response = [&](Decoder& b) -> Status {
    in = Incoming{};
    // Set before the fields are read, so a failed attempt leaves it true. The reset at the start
    // of `notification` is what clears it.
    in.is_response = true;
    return b.record("struct Response", [&](Fields& f) {
      f.required("id", in.id);
      f.optional("result", in.result);
    });
  };
  auto notification = [&](Decoder& b) -> Status {
    in = Incoming{};
    return b.record("struct Notification", [&](Fields& f) {
      f.required("method", in.method);
      f.defaulted("params", in.params);
    });
  };
  return d.untagged("data did not match any variant of untagged enum Incoming",
                    {response, notification});
}

TEST(EnumTest, UntaggedTriesAlternativesInOrder) {
  // Fits both alternatives; "method" is merely an unknown member to the response.
  auto r = decode<Incoming>(R"({"id":3,"method":"x","result":{"a":1}})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_response);
  EXPECT_EQ(r->result->dump(), R"({"a":1})");

  // The string id does not decode as an unsigned number, so the response fails, and to the
  // notification "id" is an unknown member that is skipped.
  auto n = decode<Incoming>(R"({"id":"3","method":"turn/started","params":[1]})");
  ASSERT_TRUE(n.ok());
  // Would be true if the failed response attempt were not wiped.
  EXPECT_FALSE(n->is_response);
  EXPECT_EQ(n->method, "turn/started");
  EXPECT_EQ(n->params.dump(), "[1]");

  // A null id rules out the response and the missing "method" the notification. Neither error is
  // shown, only the general message.
  auto none = decode<Incoming>(R"({"id":null})");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "data did not match any variant of untagged enum Incoming");
  // The text ends after 8 characters, so capturing the value fails before an alternative is tried,
  // and the syntax error comes through with its column.
  auto broken = decode<Incoming>(R"({"id":1,)");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "EOF while parsing a value at line 1 column 8");
}

}  // namespace enum_test
}  // namespace korvel::json
