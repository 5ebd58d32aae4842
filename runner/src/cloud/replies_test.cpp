#include "cloud/replies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cloud/protocol_test_support.h"

namespace korvel::cloud {
namespace replies_test {

using namespace testing;  // NOLINT
using nlohmann::json;
using ::testing::HasSubstr;

#define UA "\"67e55044-10b1-426f-9247-bb680e5fe0c8\""
#define TS "\"2024-05-06T07:08:09Z\""

// `depth` arrays nested inside each other.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A body is read by one record type; each case checks the result it gives.
struct Case {
  const char* name;
  std::string body;
  std::function<Status(std::string_view)> check;
};

template <typename T>
std::function<Status(std::string_view)> gives(T want) {
  return [want](std::string_view body) -> Status {
    auto r = decode_json_reply<T>(body);
    if (!r.ok()) return Err(Error("unexpected failure: " + r.error().full()));
    if (!(*r == want)) return Err(Error("read a different record"));
    return {};
  };
}

// Fails with kReplyDecodeError whose cause holds `reason`.
template <typename T>
std::function<Status(std::string_view)> fails(std::string reason) {
  return [reason](std::string_view body) -> Status {
    auto r = decode_json_reply<T>(body);
    if (r.ok()) return Err(Error("unexpectedly read"));
    const Error& e = r.error();
    if (e.message() != kReplyDecodeError) return Err(Error("wrong message: " + e.full()));
    if (e.chain().size() != 2 || e.chain()[1].find(reason) == std::string::npos) {
      return Err(Error("wrong cause: " + e.full()));
    }
    return {};
  };
}

PollMessage frame(std::string stream_id, std::string mid, std::string type, json body) {
  return PollMessage{std::move(stream_id), std::move(mid), std::move(type), std::move(body)};
}

EnrollResponse minimal_enroll() {
  EnrollResponse e;
  e.runner_id = uuid_a();
  e.runner_name = "r";
  e.refresh_token = "rt";
  e.access_token = "at";
  e.access_token_expires_at = "2024-05-06T07:08:09Z";
  e.refresh_token_generation = 2;
  e.workspace_slug = "ws";
  e.long_poll_interval_secs = 25;
  e.protocol_version = 4;
  return e;
}

const std::string kEnrollRequired =
    R"("runner_id":)" UA
    R"(,"runner_name":"r","refresh_token":"rt","access_token":"at","access_token_expires_at":"2024-05-06T07:08:09Z",)"
    R"("refresh_token_generation":2,"workspace_slug":"ws","long_poll_interval_secs":25,"protocol_version":4)";

std::vector<Case> cases() {
  EnrollResponse full = minimal_enroll();
  full.pod_slug = "pod";
  full.project_identifier = "PRJ";
  full.machine_token = "mt_x";
  full.machine_token_minted = true;

  WelcomePayload welcome{time_a(), 120, 4294967295u, "2.0.0", "1.0.0"};

  return {
      // ---- PollResponse
      {"poll with no frames", R"({"messages":[]})", gives(PollResponse{{}, {}, {}})},
      {"poll with its clock and interval",
       R"({"messages":[],"server_time":)" TS R"(,"long_poll_interval_secs":30})",
       gives(PollResponse{{}, time_a(), 30})},
      {"frame with only stream_id and body",
       R"({"messages":[{"stream_id":"1-0","body":{"type":"ping"}}]})",
       gives(PollResponse{{frame("1-0", "", "", json{{"type", "ping"}})}, {}, {}})},
      {"frame with a null body",
       R"({"messages":[{"stream_id":"1","mid":"m","type":"t","body":null}]})",
       gives(PollResponse{{frame("1", "m", "t", nullptr)}, {}, {}})},
      {"frame with an unknown member holding an object",
       R"({"messages":[{"stream_id":"1","extra":{"a":[1,{"b":null}]},"body":1}]})",
       gives(PollResponse{{frame("1", "", "", 1)}, {}, {}})},
      {"frames keep their order",
       R"({"messages":[{"stream_id":"2","body":"b"},{"stream_id":"1","body":"a"}]})",
       gives(PollResponse{{frame("2", "", "", "b"), frame("1", "", "", "a")}, {}, {}})},
      {"a body keeps the last of repeated members",
       R"({"messages":[{"stream_id":"1","body":{"k":1,"k":2}}]})",
       gives(PollResponse{{frame("1", "", "", json{{"k", 2}})}, {}, {}})},
      {"white space around the record", " \t\r\n{\"messages\":[]}\n", gives(PollResponse{})},
      {"poll as arrays", R"([[["s","m","t",{}]]])",
       gives(PollResponse{{frame("s", "m", "t", json::object())}, {}, {}})},
      {"poll array without its optional members", R"([[]])", gives(PollResponse{})},
      {"nesting of 127 levels",
       R"({"messages":[{"stream_id":"1","body":)" + nested_arrays(124) + "}]}",
       [](std::string_view body) -> Status {
         auto r = decode_json_reply<PollResponse>(body);
         if (!r.ok()) return Err(r.error());
         return {};
       }},
      {"poll messages null", R"({"messages":null})",
       fails<PollResponse>("invalid type: null, expected a sequence")},
      {"poll without messages", R"({"server_time":)" TS "}",
       fails<PollResponse>("missing field `messages`")},
      {"frame with a null mid", R"({"messages":[{"stream_id":"1","mid":null,"body":1}]})",
       fails<PollResponse>("invalid type: null, expected a string")},
      {"frame without body", R"({"messages":[{"stream_id":"1"}]})",
       fails<PollResponse>("missing field `body`")},
      {"frame with stream_id twice", R"({"messages":[{"stream_id":"1","stream_id":"2","body":1}]})",
       fails<PollResponse>("duplicate field `stream_id`")},
      {"a record member twice", R"({"messages":[],"messages":[]})",
       fails<PollResponse>("duplicate field `messages`")},
      {"a frame array with a member left off", R"([[["s","m","t"]]])",
       fails<PollResponse>("invalid length 3")},
      {"nesting of 128 levels",
       R"({"messages":[{"stream_id":"1","body":)" + nested_arrays(125) + "}]}",
       fails<PollResponse>("recursion limit exceeded")},
      {"a body nesting 200 arrays",
       R"({"messages":[{"stream_id":"1","body":)" + nested_arrays(200) + "}]}",
       fails<PollResponse>("recursion limit exceeded")},
      {"a second object after the record", R"({"messages":[]} {"messages":[]})",
       fails<PollResponse>("trailing characters")},
      {"a byte-order mark", "\xEF\xBB\xBF{\"messages\":[]}", fails<PollResponse>("expected value")},
      {"an empty body", "", fails<PollResponse>("EOF while parsing a value")},
      {"a body of white space", " \n\t ", fails<PollResponse>("EOF while parsing a value")},
      {"a null body", "null",
       fails<PollResponse>("invalid type: null, expected struct PollResponse")},
      {"a body that is not JSON", "<html>", fails<PollResponse>("expected value")},
      {"a truncated body", R"({"messages":[{"stream_id":"1","body":)",
       fails<PollResponse>("EOF while parsing")},
      {"invalid UTF-8 in a text", "{\"messages\":[{\"stream_id\":\"\xFF\",\"body\":1}]}",
       fails<PollResponse>("")},
      {"invalid UTF-8 in a skipped member", "{\"messages\":[],\"x\":\"\xC0\xAF\"}",
       fails<PollResponse>("")},

      // ---- OpenSessionResponse
      {"session open with an empty welcome", R"({"session_id":)" UA R"(,"welcome":{}})",
       gives(OpenSessionResponse{uuid_a(), {}, {}, {}})},
      {"session open with every member",
       R"({"session_id":)" UA R"(,"welcome":{"server_time":)" TS
       R"(,"long_poll_interval_secs":120,"protocol_version":4294967295,"latest_runner_version":"2.0.0","min_runner_version":"1.0.0"},)"
       R"("resume_ack":{"type":"resume_ack"},"redeliver":[1]})",
       gives(
           OpenSessionResponse{uuid_a(), welcome, json{{"type", "resume_ack"}}, json::array({1})})},
      {"session open with a null redeliver",
       R"({"session_id":)" UA R"(,"welcome":{},"redeliver":null})",
       gives(OpenSessionResponse{uuid_a(), {}, {}, {}})},
      {"session id in upper case",
       R"({"session_id":"67E55044-10B1-426F-9247-BB680E5FE0C8","welcome":{}})",
       gives(OpenSessionResponse{uuid_a(), {}, {}, {}})},
      {"session id as 32 hex digits",
       R"({"session_id":"67e5504410b1426f9247bb680e5fe0c8","welcome":{}})",
       gives(OpenSessionResponse{uuid_a(), {}, {}, {}})},
      {"session open as arrays", "[" UA ",[]]", gives(OpenSessionResponse{uuid_a(), {}, {}, {}})},
      {"session open with a null welcome", R"({"session_id":)" UA R"(,"welcome":null})",
       fails<OpenSessionResponse>("invalid type: null, expected struct WelcomePayload")},
      {"session open without welcome", R"({"session_id":)" UA "}",
       fails<OpenSessionResponse>("missing field `welcome`")},
      {"session id not a UUID", R"({"session_id":"s-1","welcome":{}})",
       fails<OpenSessionResponse>("UUID parsing failed: ")},
      {"negative poll interval",
       R"({"session_id":)" UA R"(,"welcome":{"long_poll_interval_secs":-1}})",
       fails<OpenSessionResponse>("invalid value: integer `-1`, expected u64")},
      {"fractional poll interval",
       R"({"session_id":)" UA R"(,"welcome":{"long_poll_interval_secs":25.5}})",
       fails<OpenSessionResponse>("invalid type: floating point `25.5`, expected u64")},
      {"poll interval with an exponent",
       R"({"session_id":)" UA R"(,"welcome":{"long_poll_interval_secs":1e2}})",
       fails<OpenSessionResponse>("invalid type: floating point")},
      {"protocol version of 2^32",
       R"({"session_id":)" UA R"(,"welcome":{"protocol_version":4294967296}})",
       fails<OpenSessionResponse>("invalid value: integer `4294967296`, expected u32")},
      {"welcome time that does not parse",
       R"({"session_id":)" UA R"(,"welcome":{"server_time":"yesterday"}})",
       fails<OpenSessionResponse>("input contains invalid characters")},

      // ---- MachineOpenResponse
      {"machine open with only its id", R"({"session_id":)" UA "}",
       gives(MachineOpenResponse{uuid_a(), nullptr})},
      {"machine open keeps its welcome",
       R"({"session_id":)" UA R"(,"welcome":{"dev_machine_id":null}})",
       gives(MachineOpenResponse{uuid_a(), json{{"dev_machine_id", nullptr}}})},
      {"machine open without id", R"({"welcome":{}})",
       fails<MachineOpenResponse>("missing field `session_id`")},

      // ---- EnrollResponse
      {"enroll with only the required members", "{" + kEnrollRequired + "}",
       gives(minimal_enroll())},
      {"enroll with a null machine token", "{" + kEnrollRequired + R"(,"machine_token":null})",
       gives(minimal_enroll())},
      {"enroll with every member",
       "{" + kEnrollRequired +
           R"(,"pod_slug":"pod","project_identifier":"PRJ","machine_token":"mt_x","machine_token_minted":true})",
       gives(full)},
      {"enroll as an array without the machine token",
       "[" UA R"(,"r","rt","at","2024-05-06T07:08:09Z",2,"ws","","",25,4])",
       gives(minimal_enroll())},
      {"enroll with a null minted flag", "{" + kEnrollRequired + R"(,"machine_token_minted":null})",
       fails<EnrollResponse>("invalid type: null, expected a boolean")},
      {"enroll with a null pod", "{" + kEnrollRequired + R"(,"pod_slug":null})",
       fails<EnrollResponse>("invalid type: null, expected a string")},
      {"enroll without workspace",
       R"({"runner_id":)" UA
       R"(,"runner_name":"r","refresh_token":"rt","access_token":"at","access_token_expires_at":"x","refresh_token_generation":2,"long_poll_interval_secs":25,"protocol_version":4})",
       fails<EnrollResponse>("missing field `workspace_slug`")},

      // ---- RefreshResponse
      {"refresh",
       R"({"refresh_token":"rt2","access_token":"at2","access_token_expires_at":"2024-05-06T07:08:09Z","refresh_token_generation":3})",
       gives(RefreshResponse{"rt2", "at2", "2024-05-06T07:08:09Z", 3})},
      {"refresh as an array", R"(["rt2","at2","e",3])",
       gives(RefreshResponse{"rt2", "at2", "e", 3})},
      {"refresh generation as a string of digits",
       R"({"refresh_token":"a","access_token":"b","access_token_expires_at":"c","refresh_token_generation":"3"})",
       fails<RefreshResponse>("invalid type: string \"3\", expected u64")},
      {"refresh without expiry",
       R"({"refresh_token":"a","access_token":"b","refresh_token_generation":3})",
       fails<RefreshResponse>("missing field `access_token_expires_at`")},
      {"refresh array one short", R"(["a","b","c"])", fails<RefreshResponse>("invalid length 3")},
      {"refresh array one too long", R"(["a","b","c",3,4])",
       fails<RefreshResponse>("trailing characters")},
      // ---- a lone surrogate escape reads as U+FFFD in every reply, so one
      // message holding it does not make the poll (and each later one that
      // hands it out again) unreadable
      {"poll body with a lone surrogate",
       R"({"messages":[{"stream_id":"1","body":{"t":"a\ud83d"}},{"stream_id":"2","body":2}]})",
       gives(PollResponse{
           {frame("1", "", "", json{{"t", "a\xEF\xBF\xBD"}}), frame("2", "", "", 2)}, {}, {}})},
      {"poll frame type with a lone trailing surrogate",
       R"({"messages":[{"stream_id":"1","type":"\udc00x","body":1}]})",
       gives(PollResponse{{frame("1", "", "\xEF\xBF\xBDx", 1)}, {}, {}})},
      {"refresh with a lone surrogate",
       R"({"refresh_token":"r\ud800","access_token":"a","access_token_expires_at":)" TS
       R"(,"refresh_token_generation":1})",
       gives(RefreshResponse{"r\xEF\xBF\xBD", "a", "2024-05-06T07:08:09Z", 1})},
      {"enrolment with a lone surrogate",
       "{" + kEnrollRequired.substr(0, kEnrollRequired.find(R"("runner_name":"r")")) +
           R"("runner_name":"r\ud83d")" +
           kEnrollRequired.substr(kEnrollRequired.find(R"("runner_name":"r")") + 17) + "}",
       gives([] {
         EnrollResponse e = minimal_enroll();
         e.runner_name = "r\xEF\xBF\xBD";
         return e;
       }())},
      {"machine open with a lone surrogate",
       R"({"session_id":)" UA R"(,"welcome":{"note":"\ud83d"}})",
       gives(MachineOpenResponse{uuid_a(), json{{"note", "\xEF\xBF\xBD"}}})},
  };
}

TEST(RepliesTest, ReadsEachRecordStrictly) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Status st = c.check(c.body);
    EXPECT_TRUE(st.ok()) << st.error().full();
  }
}

TEST(RepliesTest, RefusesABodyOverTheCap) {
  // Valid JSON just past the cap: the size alone refuses it.
  std::string body = R"({"messages":[],"pad":")";
  body.append(kMaxReplyBodyBytes - body.size() - 1, 'x');
  body += "\"}";
  ASSERT_EQ(body.size(), kMaxReplyBodyBytes + 1);
  auto r = decode_json_reply<PollResponse>(body);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kReplyDecodeError);
  EXPECT_THAT(r.error().full(), HasSubstr("exceeds the limit of 16777216 bytes"));

  body.erase(body.size() - 3, 1);  // one byte shorter: at the cap, read
  EXPECT_TRUE(decode_json_reply<PollResponse>(body).ok());
}

}  // namespace replies_test
}  // namespace korvel::cloud

#undef TS
