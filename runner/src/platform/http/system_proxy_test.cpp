#include "platform/http/system_proxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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
       ProxySetting{"http://p.corp:8080", "corp.example,intranet,10.0.0.0/8,localhost", true}},
      {"p:1", "192.168.*;172.16.4.*;10.*.*.*;127.*", "https",
       ProxySetting{"p:1", "192.168.0.0/16,172.16.4.0/24,10.0.0.0/8,127.0.0.0/8"}},
      // Not address patterns: a wild card inside, a whole address, too many
      // parts, a part out of range, a name.
      {"p:1", "10.*.1.*;10.1.2.3;1.2.3.4.*;300.*;www.*", "http", ProxySetting{"p:1", "10.1.2.3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.proxies) + " | " + c.bypass + " | " + c.scheme);
    const auto got = proxy_from_system_lists(c.proxies, c.bypass, c.scheme);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->proxy, c.want->proxy);
    EXPECT_EQ(got->no_proxy, c.want->no_proxy);
    EXPECT_EQ(got->bypass_local, c.want->bypass_local);
  }
}

// Only a variable that names a proxy for the URL's scheme replaces the
// system's proxy: NO_PROXY names none (a developer's tools set it behind a
// mandatory system proxy), nor does a variable for the other scheme, nor an
// empty one.
TEST(SystemProxyVariables, OnlyAProxyForTheSchemeReplacesTheSystems) {
  struct Case {
    const char* set;  // "NAME=value"
    bool http;
    bool https;
  } cases[] = {
      {"", false, false},
      {"NO_PROXY=.corp.example", false, false},
      {"http_proxy=http://p:1", true, false},
      {"HTTPS_PROXY=http://p:1", false, true},
      {"ALL_PROXY=socks5://p:1", true, true},
      {"ALL_PROXY=", false, false},
  };
  static std::string current;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    current = c.set;
    auto value = [](const char* name) -> std::optional<std::string> {
      const std::size_t eq = current.find('=');
      if (eq == std::string::npos || current.substr(0, eq) != name) return std::nullopt;
      return current.substr(eq + 1);
    };
    EXPECT_EQ(variables_name_a_proxy("http", value), c.http);
    EXPECT_EQ(variables_name_a_proxy("https", value), c.https);
  }
}

// NO_PROXY's hosts join the system's bypass list, in curl's form.
TEST(SystemProxyVariables, NoProxyAddsToTheSystemsBypassList) {
  const struct {
    const char* bypass;
    const char* no_proxy;
    const char* want;
  } cases[] = {
      {"", ".corp.example", ".corp.example"},
      {"*.corp;10.*", "build.local, 192.168.0.0/16,,git.example", "corp,10.0.0.0/8,build.local,192.168.0.0/16,git.example"},
      {"intranet", "", "intranet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no_proxy);
    std::optional<ProxySetting> setting = proxy_from_system_lists("p:1", c.bypass, "https");
    ASSERT_TRUE(setting);
    add_to_bypass(*setting, c.no_proxy);
    EXPECT_EQ(setting->no_proxy, c.want);
  }
}

// What goes direct beyond curl's list: loopback whatever the list says, and
// names without a dot when it holds "<local>".
TEST(SystemProxyLists, LoopbackAndLocalNamesGoDirect) {
  const ProxySetting local{"p:1", "", true};
  const ProxySetting plain{"p:1", "", false};
  struct Case {
    const ProxySetting* setting;
    const char* host;
    bool direct;
  } cases[] = {
      {&plain, "127.0.0.1", true},  {&plain, "127.8.9.10", true}, {&plain, "localhost", true},
      {&plain, "LOCALHOST", true},  {&plain, "[::1]", true},      {&plain, "intranet", false},
      {&plain, "cloud.test", false}, {&local, "intranet", true},  {&local, "cloud.test", false},
      {&local, "10.0.0.1", false},  {&local, "[fe80::1]", false}, {&local, "128.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.setting->bypass_local ? " <local>" : ""));
    EXPECT_EQ(goes_direct(*c.setting, c.host), c.direct);
  }
}

}  // namespace
}  // namespace korvel::platform::http
