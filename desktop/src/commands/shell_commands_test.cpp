#include "desktop/src/commands/shell_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "desktop/src/commands/access_policy.h"
#include "util/async/runtime.h"

namespace korvel::desktop {
namespace {

TEST(OpenInBrowser, ChecksTheUrlAndHandsItOnUnchanged) {
  struct Case {
    nlohmann::json payload;
    std::string failure;  // empty: success
    std::string opened;   // what the opener received
  };
  const Case cases[] = {
      {{{"url", "https://example.com/a?b=c"}}, "", "https://example.com/a?b=c"},
      {{{"url", "HTTP://Example.com/"}}, "", "HTTP://Example.com/"},
      {{{"url", "mailto:someone@example.com"}}, "scheme not allowed: mailto", ""},
      {{{"url", "file:///etc/passwd"}}, "scheme not allowed: file", ""},
      {{{"url", "example.com"}}, "invalid URL: relative URL without a base", ""},
      {nlohmann::json::object(),
       "invalid args `url` for command `open_in_browser`: command open_in_browser missing required "
       "key url",
       ""},
      {{{"url", "https://fail.example/"}}, "no opener here", ""},
  };
  async::Runtime rt{1};
  AccessPolicy policy = build_access_policy();
  for (const Case& c : cases) {
    std::string opened;
    CommandTable table;
    register_shell_commands(table,
                            [&opened](const std::string& url, const async::executor&) -> Status {
                              if (url.find("fail.example") != std::string::npos)
                                return Err(Error("no opener here"));
                              opened = url;
                              return {};
                            });
    auto done = std::make_shared<std::promise<std::variant<nlohmann::json, std::string>>>();
    invoke(
        table, policy, CommandCall{.name = "open_in_browser", .payload = c.payload},
        [done](std::variant<nlohmann::json, std::string> r) { done->set_value(std::move(r)); },
        rt.get_executor());
    auto f = done->get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto reply = f.get();
    if (c.failure.empty()) {
      ASSERT_TRUE(std::holds_alternative<nlohmann::json>(reply)) << std::get<std::string>(reply);
      EXPECT_TRUE(std::get<nlohmann::json>(reply).is_null());
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(reply)) << c.payload.dump();
      EXPECT_EQ(std::get<std::string>(reply), c.failure);
    }
    EXPECT_EQ(opened, c.opened) << c.payload.dump();
  }
}

}  // namespace
}  // namespace korvel::desktop
