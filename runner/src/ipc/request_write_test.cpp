// Writing requests: the frame rules, and every daemon method read back as the
// same request. (The golden line of each method is checked where the client
// puts it on the socket, in client_test.cpp.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/request.h"

namespace korvel::ipc {
namespace request_write_test {

util::Uuid id() { return *util::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"); }

TEST(RequestWriteTest, EveryDaemonMethodReadsBackAsWritten) {
  using namespace request;
  const std::vector<Request> requests = {
      RunnerActivateLocal{"r1"},
      StatusGet{},
      StatusSubscribe{},
      ConfigGet{},
      ConfigUpdate{nlohmann::json::parse(R"({"daemon":{"auto_update":false},"v":[1,null]})"), {}},
      ConfigUpdate{nullptr, "r"},
      RunsList{},
      RunsList{0, "r"},
      RunsList{18446744073709551615ull, {}},
      RunsGet{id(), {}},
      RunsGet{id(), "r"},
      ApprovalsList{},
      ApprovalsList{"r"},
      ApprovalsDecide{"__stop__", ApprovalDecision::Accept, {}},
      ApprovalsDecide{"a\nb", ApprovalDecision::AcceptForSession, "r"},
      ApprovalsDecide{"", ApprovalDecision::Decline, {}},
      DoctorRun{},
      DoctorRun{"r"},
      RunnerReconnect{},
      RunnerDisconnect{},
      RunnerRemoveLocal{"\"quoted\" \\ name \x01"},
  };
  for (const auto& request : requests) {
    const std::string frame = serialize_request(request);
    SCOPED_TRACE(frame);
    ASSERT_FALSE(frame.empty());
    EXPECT_EQ(frame.back(), '\n');
    // A frame holds exactly one line feed: its end.
    EXPECT_EQ(frame.find('\n'), frame.size() - 1);
    EXPECT_EQ(frame.find('\r'), std::string::npos);
    auto back = deserialize_request(std::string_view(frame).substr(0, frame.size() - 1));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, request);
  }
}

TEST(RequestWriteTest, FrameRules) {
  using namespace request;
  struct Case {
    Request request;
    std::string frame;
  };
  const Case cases[] = {
      // Only the quote, the backslash and control characters are escaped;
      // other characters, non-ASCII ones included, go out as UTF-8.
      {RunnerActivateLocal{"tab\there \"q\" \\ \x1f \xc3\xa9\xe2\x82\xac"},
       "{\"method\":\"runner_activate_local\",\"params\":{\"runner\":\"tab\\there \\\"q\\\" \\\\ "
       "\\u001f \xc3\xa9\xe2\x82\xac\"}}\n"},
      // The patch's objects are written with their members in key order.
      {ConfigUpdate{nlohmann::json::parse(R"({"z":1,"a":{"y":true,"b":null}})"), {}},
       R"({"method":"config_update","params":{"patch":{"a":{"b":null,"y":true},"z":1}}})"
       "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_request(c.request), c.frame);
}

TEST(RequestWriteTest, DaemonRefusesTheDesktopsChatMethods) {
  using namespace request;
  const Request chats[] = {ChatWarm{.chat_session_id = id()},
                           ChatSend{.chat_session_id = id(), .message_id = id(), .content = "hi"},
                           ChatCancel{.chat_session_id = id()}, ChatClose{.chat_session_id = id()},
                           ChatDecide{.chat_session_id = id(), .local_approval_id = "l"}};
  for (const auto& chat : chats) {
    const std::string frame = serialize_request(chat);
    auto r = deserialize_request(std::string_view(frame).substr(0, frame.size() - 1));
    ASSERT_FALSE(r.ok()) << frame;
    EXPECT_TRUE(
        r.error().message().starts_with("unknown variant `" + std::string(method_name(chat)) + "`"))
        << r.error().message();
  }
}

}  // namespace request_write_test
}  // namespace korvel::ipc
