/*
 * Checks argument decoding against the exact failure texts a page receives. Each test builds a
 * CommandCall by hand, decodes from it through Args and then reads the stored failure or the
 * decoded value. Args keeps a reference to its call, so each call is a named variable that
 * outlives the Args made from it.
 */
#include "desktop/src/commands/args.h"

#include <gtest/gtest.h>

#include "util/json/util_types.h"
#include "util/uuid.h"

namespace korvel::desktop {
namespace {

struct RecordingSink : PageSink {
  std::vector<std::pair<std::uint64_t, nlohmann::json>> sent;
  void deliver_event(std::string_view, std::string) override {}
  // Parsing the text again lets a test look at the message as JSON; send() has turned it into text
  // on the way here.
  void deliver_channel(std::uint64_t id, std::string m, std::function<void()>) override {
    sent.emplace_back(id, nlohmann::json::parse(m));
  }
};

std::string failure_of(const Args& a) { return a.failure() ? a.failure()->full() : ""; }

TEST(Args, MissingKeyAndBytesPayload) {
  CommandCall call{.name = "open_in_browser", .payload = nlohmann::json::object()};
  Args a(call);
  std::string url;
  a.required("url", url);
  EXPECT_EQ(failure_of(a),
            "invalid args `url` for command `open_in_browser`: command open_in_browser missing "
            "required key url");

  // Named arguments cannot be looked up in a byte body, so even the first lookup fails, with a
  // text different from the one for a missing key.
  CommandCall bytes{.name = "x_cmd", .payload = BytesPayload{"raw"}};
  Args b(bytes);
  b.required("id", url);
  EXPECT_EQ(failure_of(b),
            "invalid args `id` for command `x_cmd`: command x_cmd expected a value for key id but "
            "the IPC call "
            "used a bytes payload");
}

TEST(Args, OptionalUnsignedInteger) {
  struct Case {
    nlohmann::json payload;
    bool ok;
    std::optional<std::uint64_t> value;
  };
  // Absent and null both succeed with no value. Numbers are not coerced: a negative, a fraction
  // and a digit string each fail instead of becoming 0, 2 or 5.
  const Case cases[] = {
      {nlohmann::json::object(), true, std::nullopt},
      {{{"graceSeconds", nullptr}}, true, std::nullopt},
      {{{"graceSeconds", 5}}, true, 5},
      {{{"graceSeconds", -1}}, false, std::nullopt},
      {{{"graceSeconds", 2.5}}, false, std::nullopt},
      {{{"graceSeconds", "5"}}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    CommandCall call{.name = "managed_stop_daemon", .payload = c.payload};
    Args a(call);
    // The variable starts with a value so that the absent and null cases show that optional()
    // clears it.
    std::optional<std::uint64_t> grace = 99;
    a.optional("graceSeconds", grace);
    EXPECT_EQ(!a.failure().has_value(), c.ok) << c.payload.dump() << " " << failure_of(a);
    if (c.ok) {
      EXPECT_EQ(grace, c.value) << c.payload.dump();
    } else {
      // Only the prefix is compared, because the rest of the text comes from the JSON decoder.
      EXPECT_TRUE(failure_of(a).starts_with(
          "invalid args `graceSeconds` for command `managed_stop_daemon`: "))
          << failure_of(a);
    }
  }
}

TEST(Args, FirstFailureWinsAndStopsDecoding) {
  CommandCall call{.name = "chat_send",
                   .payload = nlohmann::json{
                       {"workspace", 3}, {"chatSessionId", "not-a-uuid"}, {"content", "hi"}}};
  Args a(call);
  std::string workspace, content = "untouched";
  util::Uuid session;
  // Both `workspace` and `chatSessionId` are bad, but only the first is reported. `content` is
  // valid and still stays untouched, since lookup() returns null once a failure is stored. A
  // handler must therefore check failure() before it uses any decoded value.
  a.required("workspace", workspace);
  a.required("chatSessionId", session);
  a.required("content", content);
  EXPECT_TRUE(failure_of(a).starts_with("invalid args `workspace` for command `chat_send`: "))
      << failure_of(a);
  EXPECT_EQ(content, "untouched");

  CommandCall bad_uuid{.name = "chat_send", .payload = nlohmann::json{{"messageId", "nope"}}};
  Args b(bad_uuid);
  b.required("messageId", session);
  EXPECT_TRUE(failure_of(b).starts_with(
      "invalid args `messageId` for command `chat_send`: UUID parsing failed"))
      << failure_of(b);
}

TEST(Args, Channel) {
  auto sink = std::make_shared<RecordingSink>();
  CommandCall good{.name = "desktop_api_stream",
                   .payload = nlohmann::json{{"channel", "__CHANNEL__:42"}},
                   .page = sink};
  Args a(good);
  Channel ch;
  a.channel("channel", ch);
  ASSERT_FALSE(a.failure()) << failure_of(a);
  // The message passes through the page the channel took from the call; without `.page` above,
  // send() would do nothing and the next assertion would fail.
  ch.send({{"type", "end"}});
  ASSERT_EQ(sink->sent.size(), 1u);
  EXPECT_EQ(sink->sent[0].first, 42u);

  // In order: no digits after the prefix, a trailing letter after a digit, an id without the
  // prefix, and a number instead of a string.
  for (nlohmann::json bad : {nlohmann::json("__CHANNEL__:"), nlohmann::json("__CHANNEL__:4x"),
                             nlohmann::json("42"), nlohmann::json(42)}) {
    CommandCall call{.name = "desktop_api_stream", .payload = nlohmann::json{{"channel", bad}}};
    Args b(call);
    Channel c;
    b.channel("channel", c);
    // The failure shows a string as it is, without JSON quotes, and any other value as its JSON
    // text, so "42" and 42 read the same.
    std::string shown = bad.is_string() ? bad.get<std::string>() : bad.dump();
    EXPECT_EQ(failure_of(b),
              "invalid args `channel` for command `desktop_api_stream`: invalid channel value `" +
                  shown + "`, expected a string in the `__CHANNEL__:ID` format");
  }
}

}  // namespace
}  // namespace korvel::desktop
