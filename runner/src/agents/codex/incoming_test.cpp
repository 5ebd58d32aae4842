#include "agents/codex/incoming.h"

#include <gtest/gtest.h>

namespace korvel::codex {
namespace {
namespace incoming_t {

using Json = nlohmann::json;

struct Case {
  const char* line;
  Incoming expected;
};

TEST(DecodeIncoming, Variants) {
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})", Response{1, Json{{"ok", true}}, {}}},
      {R"({"id":2})", Response{2, {}, {}}},
      {R"({"id":3,"result":null,"error":null})", Response{3, {}, {}}},
      {R"({"id":4,"result":5,"error":{"code":-1,"message":"bad","data":[1]}})",
       Response{4, Json(5), RpcError{-1, "bad", Json::array({1})}}},
      {R"({"id":5,"error":[7,"m"]})", Response{5, {}, RpcError{7, "m", {}}}},
      {R"({"id":6,"error":[7,"m",{"x":1}]})", Response{6, {}, RpcError{7, "m", Json{{"x", 1}}}}},
      {R"({"jsonrpc":"anything","method":"turn/started"})", Notification{"turn/started", Json()}},
      {R"({"method":"m","params":[1,2]})", Notification{"m", Json::array({1, 2})}},
      // A negative or textual id does not make a response; the method decides.
      {R"({"id":-1,"result":1,"method":"m"})", ServerRequest{Json(-1), "m", Json()}},
      // A null id still makes a request (refused, never an approval).
      {R"({"id":null,"method":"m"})", ServerRequest{Json(), "m", Json()}},
      // Both "id" and "method": a request from the server, whatever the id.
      {R"({"jsonrpc":"2.0","id":7,"method":"execCommand","params":{"a":1}})",
       ServerRequest{Json(7), "execCommand", Json{{"a", 1}}}},
      {R"({"id":"x","method":"m"})", ServerRequest{Json("x"), "m", Json()}},
      // A method that is not text is an ignored member of a response.
      {R"({"id":8,"method":5})", Response{8, {}, {}}},
      // A malformed error leaves the notification variant.
      {R"({"id":9,"error":{"code":"x","message":"m"},"method":"n"})",
       ServerRequest{Json(9), "n", Json()}},
      // An answer is matched by its id first: an odd error is kept unreadable,
      // an integral id written as a fraction still names the request.
      {R"({"id":1,"error":{"code":1}})", Response{1, {}, {}, R"({"code":1})"}},
      {R"({"id":1,"error":[1]})", Response{1, {}, {}, "[1]"}},
      {R"({"id":1,"error":[1,"m",null,4]})", Response{1, {}, {}, R"([1,"m",null,4])"}},
      {R"({"id":1,"error":{"code":1.0,"message":"m"}})",
       Response{1, {}, {}, R"({"code":1.0,"message":"m"})"}},
      {R"({"id":1,"error":{"code":18446744073709551615,"message":"m"}})",
       Response{1, {}, {}, R"({"code":18446744073709551615,"message":"m"})"}},
      {R"({"id":2,"error":"overloaded"})", Response{2, {}, {}, R"("overloaded")"}},
      {R"({"id":3.0,"result":{"ok":1}})", Response{3, Json{{"ok", 1}}, {}}},
      {R"({"jsonrpc":2,"id":4,"result":1})", Response{4, Json(1), {}}},
  };
  for (const auto& c : cases) {
    auto r = decode_incoming(c.line);
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.error().full();
    EXPECT_EQ(*r, c.expected) << c.line;
  }
}

TEST(DecodeIncoming, Refusals) {
  const std::string no_match(kNoVariantMatched);
  const std::pair<const char*, std::string> cases[] = {
      {R"({"id":null,"result":1})", no_match},
      {R"({"id":"7","result":1})", no_match},
      {R"({"id":1.5})", no_match},
      {R"({"id":-2.0,"result":1})", no_match},
      {R"({"jsonrpc":2,"method":"m"})", no_match},
      {R"([1,2])", no_match},
      {R"("text")", no_match},
      {R"({})", no_match},
      {R"({"id":1} x)", "trailing characters at line 1 column 10"},
      {R"(not json)", "expected ident at line 1 column 2"},
      {R"({"method":)", "EOF while parsing a value at line 1 column 10"},
  };
  for (const auto& [line, message] : cases) {
    auto r = decode_incoming(line);
    ASSERT_FALSE(r.ok()) << line;
    EXPECT_EQ(r.error().full(), message) << line;
  }
}

TEST(DecodeIncoming, NestingLimit) {
  std::string deep =
      R"({"method":"m","params":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_FALSE(decode_incoming(deep).ok());
  std::string fits =
      R"({"method":"m","params":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(decode_incoming(fits).ok());
}

TEST(DecodeIncoming, HandledServerRequests) {
  EXPECT_TRUE(is_handled_server_request("item/commandExecution/requestApproval"));
  EXPECT_TRUE(is_handled_server_request("item/fileChange/requestApproval"));
  EXPECT_FALSE(is_handled_server_request("execCommandApproval"));
  EXPECT_FALSE(is_handled_server_request(""));
}

}  // namespace incoming_t
}  // namespace
}  // namespace korvel::codex
