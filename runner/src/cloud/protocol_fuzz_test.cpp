// Malformed input: every truncation and a set of byte changes of well-formed
// messages and replies go through every reader. Each must end in a value or an
// error, never a crash (this test is meant to run under ASan+UBSan too).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/client_msg.h"
#include "cloud/machine_msg.h"
#include "cloud/protocol_test_support.h"
#include "cloud/replies.h"
#include "cloud/rows.h"
#include "cloud/server_msg.h"
#include "util/json/dom.h"

namespace korvel::cloud {
namespace protocol_fuzz_test {

using namespace testing;  // NOLINT

// These are macros, not constants, so that the compiler can join them to the raw string pieces
// around them. Each carries its own JSON quotes. UB is the braced, upper-case spelling of kUuidB,
// and TS has a fraction and a non-UTC offset, so the samples also cover less common spellings.
#define UA "\"67e55044-10b1-426f-9247-bb680e5fe0c8\""
#define UB "\"{A1A2A3A4-B1B2-C1C2-D1D2-D3D4D5D6D7D8}\""
#define TS "\"2024-05-06T07:08:09.5+02:00\""

// Well-formed samples: one of each server and machine message, each reply
// record (object and array forms), rows, and the writer's own output.
std::vector<std::string> samples() {
  // Some numbers sit at integer limits: last_seq is the largest unsigned 64-bit value, and min_rtg
  // is 4294967296, one more than 32 bits can hold.
  std::vector<std::string> s = {
      R"({"type":"welcome","server_time":)" TS
      R"(,"heartbeat_interval_secs":30,"protocol_version":4,"latest_runner_version":"1.0","min_runner_version":null})",
      R"({"type":"assign","run_id":)" UA R"(,"work_item_id":)" UB
      R"(,"prompt":"fix \"it\"\n\u00e9","repo_url":"git://h/r","approval_policy_overrides":{"a":[1,2.5e3]},"deadline":)" TS
      "}",
      R"(["cancel",)" UA R"(,"why"])",
      R"({"type":"decide","run_id":)" UA R"(,"approval_id":)" UB R"(,"decision":{"accept":null}})",
      R"({"type":"config_push","approval_policy":{"allowlist_commands":["ls"]}})",
      R"(["ping",)" TS "]",
      R"({"type":"revoke","reason":"r"})",
      R"({"type":"remove_runner","runner_id":)" UA "}",
      R"({"type":"resume_ack","run_id":)" UA
      R"(,"last_seq":18446744073709551615,"status":"running","thread_id":"t"})",
      R"({"type":"force_refresh","min_rtg":4294967296})",
      R"({"type":"chat_user_message","chat_session_id":)" UA R"(,"message_id":)" UB
      R"(,"content":"hi","content_parts":[{"type":"text","text":"hi"},-1,true],"cwd":"/w"})",
      R"(["chat_warm",)" UA R"(,null,"s","/w","plan"])",
      R"({"type":"chat_cancel","chat_session_id":)" UA "}",
      R"({"type":"chat_close","chat_session_id":)" UA R"(,"reason":"done"})",
      R"({"type":"chat_decide","chat_session_id":)" UA R"(,"approval_id":)" UB
      R"(,"local_approval_id":"l","decision":"accept_for_session","decided_by":"a"})",
      R"({"type":"welcome","dev_machine_id":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"})",
      R"({"type":"create_runner","request_id":"q","workspace_slug":"w","project":"P","agent":"codex"})",
      R"(["create_runner","q","w","P","pod","n","/w","codex","m","high"])",
      R"({"messages":[{"stream_id":"1-0","mid":"m1","type":"assign","body":{"type":"ping","ts":)" TS
      R"(}},{"stream_id":"1-1","body":null}],"server_time":)" TS
      R"(,"long_poll_interval_secs":25})",
      R"([[["1-0","m","t",[1,{"a":null}]]],null,30])",
      R"({"session_id":)" UA R"(,"welcome":{"server_time":)" TS
      R"(,"long_poll_interval_secs":120,"protocol_version":4},"redeliver":{"type":"cancel","run_id":)" UA
      "}}",
      R"({"session_id":)" UA R"(,"welcome":{"dev_machine_id":null}})",
      R"({"runner_id":)" UA
      R"(,"runner_name":"r","refresh_token":"rt","access_token":"at","access_token_expires_at":"2024-05-06T07:08:09Z",)"
      R"("refresh_token_generation":2,"workspace_slug":"ws","long_poll_interval_secs":25,"protocol_version":4,"machine_token":"mt_1","machine_token_minted":true})",
      R"({"refresh_token":"a","access_token":"b","access_token_expires_at":"c","refresh_token_generation":3})",
      R"([{"slug":"a","name":"A"},{"slug":"b","name":"B","id":1}])",
      R"([{"id":"p","identifier":"I","name":"n","description":"d","is_default":false}])",
  };
  // The writer's output, as a reader would meet it.
  const std::vector<ClientMsg> written = {
      ClientMsg::RunEvents{uuid_a(),
                           {*MirroredRunEvent::from_seq(1, "k", nlohmann::json{{"x", {1, "y"}}})}},
      ClientMsg::RunFailed{uuid_a(), FailureReason::GitAuth, "d", time_a(7), TokenUsage{1, 2, 3},
                           "m"},
      ClientMsg::Accept{uuid_b(), WorkspaceState{"main", true, std::nullopt}},
  };
  // Each message that serializes adds one sample, so the writer contributes at most three.
  for (const ClientMsg& m : written) {
    auto r = serialize_client_msg(m);
    if (r.ok()) s.push_back(json::dump(*r));
  }
  return s;
}

// An error of a reader: one line of text.
void expect_one_line(const Error& e, const std::string& input) {
  // Every link of the chain is checked, not just the outer message, since the peer's text may sit
  // in an inner cause. The input is printed on failure to identify the mutation.
  EXPECT_FALSE(e.message().empty()) << input;
  for (const std::string& part : e.chain()) {
    EXPECT_EQ(part.find_first_of("\n\r"), std::string::npos) << input;
  }
}

// A value passes whatever it holds; only errors are examined further.
template <typename T>
void expect_value_or_error(const Result<T>& r, const std::string& input) {
  if (!r.ok()) expect_one_line(r.error(), input);
}

// Runs every reader over `text`; returns whether the strict reply reader
// accepted it as any record.
bool read_everything(const std::string& text) {
  // Only the five decode_json_reply calls below can set this. The row and message readers are run
  // for their own checks and do not affect the result.
  bool any_reply = false;
  // A generic lambda, because each call passes a Result of a different record type.
  auto reply = [&](auto r) {
    if (r.ok()) {
      any_reply = true;
    } else {
      // decode_json_reply adds this text as the outermost context on each failure path, so the
      // match can be exact whatever the cause was.
      EXPECT_EQ(r.error().message(), kReplyDecodeError) << text;
      expect_one_line(r.error(), text);
    }
  };
  reply(decode_json_reply<OpenSessionResponse>(text));
  reply(decode_json_reply<PollResponse>(text));
  reply(decode_json_reply<MachineOpenResponse>(text));
  reply(decode_json_reply<EnrollResponse>(text));
  reply(decode_json_reply<RefreshResponse>(text));
  expect_value_or_error(read_workspace_rows(text), text);

  // The readers below take a parsed tree, so text that does not parse stops here. A mutation
  // reaches them only if it is still well-formed JSON.
  auto tree = json::parse_tree(text);
  if (tree.ok()) {
    expect_value_or_error(deserialize_server_msg(*tree), text);
    expect_value_or_error(deserialize_machine_msg(*tree), text);
    expect_value_or_error(read_project_rows(*tree), text);
  }
  return any_reply;
}

// Guards the other tests: a sample that was already malformed would make its truncations fail for
// the wrong reason.
TEST(ProtocolFuzzTest, SamplesAreWellFormed) {
  for (const std::string& s : samples()) {
    EXPECT_TRUE(json::parse_tree(s).ok()) << s;
  }
}

TEST(ProtocolFuzzTest, EveryTruncationFails) {
  for (const std::string& s : samples()) {
    // Runs from the empty text up to the sample without its last byte. The whole sample is left
    // out because it does parse.
    for (std::size_t n = 0; n < s.size(); ++n) {
      std::string cut = s.substr(0, n);
      // A proper prefix of one object or array is never a whole JSON text.
      EXPECT_FALSE(read_everything(cut)) << cut;
      EXPECT_FALSE(json::parse_tree(cut).ok()) << cut;
    }
  }
}

// Changes one byte position at a time. The result of read_everything is ignored, since a changed
// text may still be valid, for example when a letter inside a string changes; the checks inside it
// still apply.
TEST(ProtocolFuzzTest, ByteChangesNeverCrash) {
  // 0x01 turns '0' into '1', 0x20 swaps the case of an ASCII letter, 0x80 turns an ASCII byte into
  // a non-ASCII one, and 0xFF inverts the whole byte.
  const std::vector<unsigned char> masks = {0x01, 0x20, 0x80, 0xFF};
  // The \\0 here is a backslash followed by the digit 0. A real NUL has to be appended separately,
  // because building a string from a literal stops at the first NUL.
  std::string replacements = "\"{}[],:\\0n-e.\x7f";
  replacements.push_back('\0');
  std::size_t mutations = 0;
  for (const std::string& s : samples()) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      std::string m = s;
      for (unsigned char mask : masks) {
        // Starts from s[i] rather than m[i], so the masks do not add up: each text differs from
        // the sample in this one byte.
        m[i] = static_cast<char>(static_cast<unsigned char>(s[i]) ^ mask);
        read_everything(m);
        ++mutations;
      }
      for (char r : replacements) {
        m[i] = r;
        read_everything(m);
        ++mutations;
      }
      // Restores the sample first, since m still holds the last replacement at i. The copy then
      // loses byte i, and the next one has it twice, so that "[1" becomes "1" and then "[[1".
      m = s;
      m.erase(i, 1);
      read_everything(m);
      m = s;
      m.insert(i, 1, s[i]);
      read_everything(m);
      mutations += 2;
    }
  }
  // Shows that the loops really ran. Each position gives 4 masks, 15 replacements and 2 length
  // changes, 21 in all, so the samples need at least 477 bytes together (477 * 21 = 10017).
  EXPECT_GT(mutations, 10000u);
}

}  // namespace protocol_fuzz_test
}  // namespace korvel::cloud

#undef UB
#undef TS
