#include "platform/http/redirect.h"

#include <gtest/gtest.h>

namespace korvel::http {
namespace redirect_test {

TEST(Redirect, Plans) {
  struct Case {
    std::string_view url, method;
    std::uint16_t status;
    std::string_view location;
    std::string_view want_url, want_method;
    bool drop_body, cross_origin;
  } cases[] = {
      {"http://h:1/a/b", "GET", 302, "c", "http://h:1/a/c", "GET", false, false},
      {"http://h:1/a/b", "GET", 301, "/x?y=1#frag", "http://h:1/x?y=1", "GET", false, false},
      {"http://h:1/a", "POST", 302, "/b", "http://h:1/b", "GET", true, false},
      {"http://h:1/a", "POST", 301, "/b", "http://h:1/b", "GET", true, false},
      {"http://h:1/a", "PUT", 302, "/b", "http://h:1/b", "PUT", false, false},
      {"http://h:1/a", "PUT", 303, "/b", "http://h:1/b", "GET", true, false},
      {"http://h:1/a", "HEAD", 303, "/b", "http://h:1/b", "HEAD", false, false},
      {"http://h:1/a", "POST", 307, "/b", "http://h:1/b", "POST", false, false},
      {"http://h:1/a", "POST", 308, "/b", "http://h:1/b", "POST", false, false},
      {"http://h:1/a", "GET", 302, "http://h:2/b", "http://h:2/b", "GET", false, true},
      {"https://h/a", "GET", 302, "http://h/a", "http://h/a", "GET", false, true},
      {"https://h/a", "GET", 302, "//other/a", "https://other/a", "GET", false, true},
      {"https://h/a", "GET", 302, "https://h:443/b", "https://h:443/b", "GET", false, false},
  };
  for (const Case& c : cases) {
    auto plan = plan_redirect(c.url, c.method, c.status, c.location);
    ASSERT_TRUE(plan.ok()) << c.location << ": " << plan.error().message();
    EXPECT_EQ(plan->url, c.want_url) << c.location;
    EXPECT_EQ(plan->method, c.want_method) << c.location;
    EXPECT_EQ(plan->drop_body, c.drop_body) << c.location;
    EXPECT_EQ(plan->cross_origin, c.cross_origin) << c.location;
  }
}

TEST(Redirect, RefusedLocations) {
  for (std::string_view location : {"ftp://h/x", "http://[bad", "/caf\xC3\xA9", "/a b",
                                    "http:///nohost", "javascript:alert(1)"}) {
    EXPECT_FALSE(plan_redirect("http://h/a", "GET", 302, location).ok()) << location;
  }
}

TEST(Redirect, ApplyDropsBodyAndCredentials) {
  std::vector<Header> headers = {
      {"Authorization", "Bearer t"},        {"X-Api-Key", "k"}, {"Cookie", "s=1"},
      {"Content-Type", "application/json"}, {"Accept", "*/*"},  {"x-api-key", "k2"}};
  std::optional<std::string> body = "{}";

  auto same = headers;
  auto same_body = body;
  apply_redirect({"http://h/b", "POST", false, false}, same, same_body);
  EXPECT_EQ(same, headers);
  EXPECT_EQ(same_body, body);

  auto other = headers;
  auto other_body = body;
  apply_redirect({"http://x/b", "GET", true, true}, other, other_body);
  EXPECT_EQ(other, (std::vector<Header>{{"Accept", "*/*"}}));
  EXPECT_FALSE(other_body.has_value());
}

}  // namespace redirect_test
}  // namespace korvel::http
