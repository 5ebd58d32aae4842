#include "platform/http/system_proxy.h"

#include <gtest/gtest.h>

namespace korvel::platform::http {
namespace {

TEST(SystemProxyLists, TheSchemesEntryWinsAndTheBypassTakesCurlsForm) {
  struct Case {
    const char* proxies;
    const char* bypass;
    const char* scheme;
    std::optional<ProxySetting> want;
  } cases[] = {
      {"proxy.corp:8080", "", "https", ProxySetting{"proxy.corp:8080", ""}},
      {"http=h.corp:80;https=s.corp:443", "", "https", ProxySetting{"s.corp:443", ""}},
      {"http=h.corp:80 https=s.corp:443", "", "http", ProxySetting{"h.corp:80", ""}},
      {"all.corp:3128;https=s.corp:443", "", "https", ProxySetting{"s.corp:443", ""}},
      {"all.corp:3128;https=s.corp:443", "", "http", ProxySetting{"all.corp:3128", ""}},
      {"ftp=f.corp:21", "", "https", std::nullopt},
      {"", "*.corp", "https", std::nullopt},
      {"http://p.corp:8080", "*.corp.example;<local>; intranet ;10.*;localhost", "https",
       ProxySetting{"http://p.corp:8080", "corp.example,intranet,localhost"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.proxies) + " | " + c.bypass + " | " + c.scheme);
    const auto got = proxy_from_system_lists(c.proxies, c.bypass, c.scheme);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->proxy, c.want->proxy);
    EXPECT_EQ(got->no_proxy, c.want->no_proxy);
  }
}

}  // namespace
}  // namespace korvel::platform::http
