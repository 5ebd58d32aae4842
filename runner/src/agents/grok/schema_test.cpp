/*
 * Compares the request and answer builders with exact text and runs the readers over well-formed
 * and misshapen JSON. The tests are tables whose rows pair an input with the expected result; no
 * state passes between rows. Exact text matters for the builders, since comparing parsed values
 * would not notice a changed member order.
 */
#include "agents/grok/schema.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace korvel::grok {
namespace {
namespace schema_t {

using Json = nlohmann::json;

// The prompt row uses the largest unsigned 64-bit id, 18446744073709551615, to show it is written
// in full and not rounded or made negative. Its text holds quotes and a line break, which must
// come out escaped so that the request stays on one line.
TEST(GrokSchema, RequestLinesAreCompactWithMembersInTheProtocolsOrder) {
  struct Case {
    // The builders run while the table is set up, so the loop below only compares finished
    // strings.
    std::string line;
    std::string expected;
  } cases[] = {
      {build_grok_initialize(1),
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,)"
       R"("clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false}},)"
       R"("clientInfo":{"name":"korvel","version":"0.1.23-rc.7"}}})"},
      {build_grok_session_new(2, "/work/repo", std::string("grok-4")),
       R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/work/repo",)"
       R"("mcpServers":[],"model":"grok-4"}})"},
      {build_grok_session_new(2, "/w", std::nullopt),
       R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/w","mcpServers":[]}})"},
      {build_grok_session_prompt(18446744073709551615u, "s-1", "fix \"it\"\n"),
       R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"session/prompt","params":)"
       R"({"sessionId":"s-1","prompt":[{"type":"text","text":"fix \"it\"\n"}]}})"},
      {build_permission_reply(Json(7), "allow"),
       R"({"jsonrpc":"2.0","id":7,"result":{"outcome":{"outcome":"selected","optionId":"allow"}}})"},
      {build_permission_reply(Json("req-1"), "x"),
       R"({"jsonrpc":"2.0","id":"req-1","result":{"outcome":{"outcome":"selected","optionId":"x"}}})"},
      {build_permission_cancelled(Json(9)),
       R"({"jsonrpc":"2.0","id":9,"result":{"outcome":{"outcome":"cancelled"}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.line, c.expected);
}

// The first row lists allow_once before allow_always and still expects "always": preference goes
// by kind, not by position. Where the first option is the plain text "x", the kind lookup skips it
// and finds "once" behind it. A lone option without an optionId gives nothing.
TEST(GrokSchema, ChoosesAllowAlwaysThenAllowOnceThenTheFirstOption) {
  struct Case {
    const char* params;
    std::optional<std::string> expected;
  } cases[] = {
      {R"({"options":[{"kind":"allow_once","optionId":"once"},{"kind":"allow_always","optionId":"always"}]})",
       "always"},
      {R"({"options":[{"kind":"reject_once","optionId":"no"},{"kind":"allow_once","optionId":"once"}]})",
       "once"},
      {R"({"options":[{"kind":"reject_once","optionId":"no"},{"kind":"other","optionId":"o"}]})",
       "no"},
      // Only the first option of a kind decides, even when its id is no text.
      {R"({"options":[{"kind":"allow_always","optionId":5},{"kind":"allow_always","optionId":"b"},)"
       R"({"kind":"allow_once","optionId":"once"}]})",
       "once"},
      {R"({"options":[]})", std::nullopt},
      {R"({"options":{"kind":"allow_once"}})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(null)", std::nullopt},
      {R"({"options":["x",{"kind":"allow_once","optionId":"once"}]})", "once"},
      {R"({"options":[{"kind":"reject_once"}]})", std::nullopt},
  };
  for (const auto& c : cases) {
    // The params text is printed on a mismatch, which tells the rows apart.
    EXPECT_EQ(choose_permission_option(Json::parse(c.params)), c.expected) << c.params;
  }
}

// When both spellings are present "sessionId" wins, and if its value is a number or null the
// result is empty. A result that is itself a text, as in the last row, is not taken for an id.
TEST(GrokSchema, SessionIdPrefersSessionIdAndNeedsText) {
  struct Case {
    const char* result;
    std::optional<std::string> expected;
  } cases[] = {
      {R"({"sessionId":"a","session_id":"b"})", "a"},
      {R"({"session_id":"b"})", "b"},
      {R"({"sessionId":5,"session_id":"b"})", std::nullopt},
      {R"({"sessionId":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"("s")", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_acp_session_id(Json::parse(c.result)), c.expected) << c.result;
  }
}

// An id of null still counts, because the member is present; leaving it out makes the frame no
// request. The method must match in full, so a trailing "2" is enough to reject it, and a request
// wrapped in an array is not unpacked.
TEST(GrokSchema, PermissionRequestNeedsIdAndExactMethod) {
  struct Case {
    const char* frame;
    bool expected;
  } cases[] = {
      {R"({"id":4,"method":"session/request_permission","params":{}})", true},
      {R"({"id":null,"method":"session/request_permission"})", true},
      {R"({"method":"session/request_permission"})", false},
      {R"({"id":4,"method":"session/request_permission2"})", false},
      {R"({"id":4,"method":"fs/read_text_file"})", false},
      {R"([{"id":4,"method":"session/request_permission"}])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_acp_permission_request(Json::parse(c.frame)), c.expected) << c.frame;
  }
}

}  // namespace schema_t
}  // namespace
}  // namespace korvel::grok
