/*
 * Tests redirect planning and its application without any network. One table holds redirects that
 * must be followed, with the full plan expected; a second holds those that must be refused, with a
 * part of the message that tells which check refused them. The last test feeds hand-made plans to
 * apply_redirect, so it does not depend on the planning.
 */
#include "platform/http/redirect.h"

#include <gtest/gtest.h>

namespace korvel::platform::http {
namespace redirect_test {

// Covers how references resolve ("c" against /a/b replaces the last segment and gives /a/c) and
// which method goes on. PUT and PATCH survive a 302, since 301 and 302 affect only POST.
TEST(Redirect, Plans) {
  struct Case {
    std::string_view url, method;
    std::uint16_t status;
    std::string_view location;
    std::string_view want_url, want_method;
    // Only the GET answered with 303 sets drop_body. A new port (h:1 to h:2), scheme or host makes
    // another origin, while an explicit :443 on https equals the default port and does not.
    bool drop_body, cross_origin;
  } cases[] = {
      {"http://h:1/a/b", "GET", 302, "c", "http://h:1/a/c", "GET", false, false},
      {"http://h:1/a/b", "GET", 301, "/x?y=1#frag", "http://h:1/x?y=1", "GET", false, false},
      {"http://h:1/a", "PUT", 302, "/b", "http://h:1/b", "PUT", false, false},
      {"http://h:1/a", "HEAD", 303, "/b", "http://h:1/b", "HEAD", false, false},
      {"http://h:1/a", "POST", 307, "/b", "http://h:1/b", "POST", false, false},
      {"http://h:1/a", "POST", 308, "/b", "http://h:1/b", "POST", false, false},
      {"http://h:1/a", "PATCH", 307, "/b", "http://h:1/b", "PATCH", false, false},
      {"http://h:1/a", "PATCH", 302, "/b", "http://h:1/b", "PATCH", false, false},
      {"http://h:1/a", "GET", 303, "/b", "http://h:1/b", "GET", true, false},
      {"http://h:1/a", "GET", 302, "http://h:2/b", "http://h:2/b", "GET", false, true},
      {"http://h/a", "GET", 302, "https://h/a", "https://h/a", "GET", false, true},
      {"https://h/a", "GET", 302, "//other/a", "https://other/a", "GET", false, true},
      {"https://h/a", "GET", 302, "https://h:443/b", "https://h:443/b", "GET", false, false},
  };
  for (const Case& c : cases) {
    // The write rows thus count as carrying a body, which a 307 or 308 may keep because their
    // targets stay on the same origin.
    const bool with_body = c.method != "GET" && c.method != "HEAD";
    auto plan = plan_redirect(c.url, c.method, c.status, c.location, with_body);
    // ASSERT rather than EXPECT: the checks below read the plan, which a refused redirect does not
    // have.
    ASSERT_TRUE(plan.ok()) << c.location << ": " << plan.error().message();
    EXPECT_EQ(plan->url, c.want_url) << c.location;
    EXPECT_EQ(plan->method, c.want_method) << c.location;
    EXPECT_EQ(plan->drop_body, c.drop_body) << c.location;
    EXPECT_EQ(plan->cross_origin, c.cross_origin) << c.location;
  }
}

TEST(Redirect, RefusedLocations) {
  struct Case {
    std::string_view url, method;
    std::uint16_t status;
    std::string_view location;
    bool with_body;
    std::string_view why;  // part of the message
  } cases[] = {
      {"http://h/a", "GET", 302, "ftp://h/x", false, "non-http"},
      {"http://h/a", "GET", 302, "http://[bad", false, "not a valid URL"},
      {"http://h/a", "GET", 302, "/caf\xC3\xA9", false, "not a valid URL"},
      {"http://h/a", "GET", 302, "/a b", false, "not a valid URL"},
      {"http://h/a", "GET", 302, "http:///nohost", false, "no host"},
      {"http://h/a", "GET", 302, "javascript:alert(1)", false, "non-http"},
      // Each hop is held to the rule the request started under.
      {"https://h/a", "GET", 302, "http://h/a", false, "cleartext http:// to h"},
      {"http://localhost:1/a", "GET", 301, "http://evil.example/", false,
       "cleartext http:// to evil.example"},
      {"https://h/a", "GET", 302, "http://127.0.0.1.evil.example/", false, "ambiguous"},
      {"http://h/a", "GET", 302, "http://127.0.0.1:80.evil.example/", false, "invalid URL"},
      // A write is never turned into a read of the target.
      {"http://h:1/a", "POST", 301, "/b", true,
       "the cloud redirected POST http://h:1/a to GET http://h:1/b; not followed"},
      {"http://h:1/a", "POST", 302, "/b", true, "redirected POST"},
      {"http://h:1/a", "POST", 303, "http://h:2/b", true, "to GET http://h:2/b; not followed"},
      {"http://h:1/a", "PATCH", 303, "/b", true, "redirected PATCH"},
      {"http://h:1/a", "PUT", 303, "/b", true, "redirected PUT"},
      {"http://h:1/a", "DELETE", 303, "/b", false, "redirected DELETE"},
      {"http://h:1/a?k=SECRET", "POST", 303, "/b?SECRET", true,
       "POST http://h:1/a?… to GET http://h:1/b?…"},
      // A body never goes to a second origin.
      {"https://h/a", "POST", 307, "https://other/a", true, "to another origin"},
      {"https://h/a", "PUT", 308, "https://h:8443/a", true, "to another origin"},
      {"http://127.0.0.1:1/a", "POST", 307, "http://localhost:1/a", true, "to another origin"},
      // A target may carry a token in its user part, query or fragment: the
      // texts show where the redirect went without it.
      {"http://h/a", "GET", 302, "ftp://u:SECRET@h/x?t=SECRET#SECRET", false,
       "non-http URL \"ftp://…@h/x?…\" refused"},
      {"https://h/a", "GET", 302, "http://me:SECRET@h/a?SECRET", false,
       "redirect to http://…@h/a?… refused: refusing"},
      {"https://h/a?k=SECRET", "POST", 307, "https://other/a?SECRET#SECRET", true,
       "from https://h/a?… to another origin (https://other/a?…)"},
      {"http://h/a", "GET", 302, "http:///nohost?SECRET", false,
       "location \"http:///nohost?…\" has no host"},
      {"http://h/a", "GET", 302, "http://[bad?SECRET", false, "location \"http://[bad?…\""},
      {"h/a?SECRET", "GET", 302, "/b", false, "cannot resolve a redirect against \"h/a?…\""},
  };
  for (const Case& c : cases) {
    auto plan = plan_redirect(c.url, c.method, c.status, c.location, c.with_body);
    ASSERT_FALSE(plan.ok()) << c.location;
    // A refusal alone is not enough: without this match, a row stopped by some other check would
    // still pass.
    EXPECT_NE(plan.error().message().find(c.why), std::string::npos)
        << c.location << ": " << plan.error().message();
    // Rows that carry SECRET place it in the current URL, the location or both, so the redaction
    // of each is covered; for the others this holds trivially.
    EXPECT_EQ(plan.error().message().find("SECRET"), std::string::npos)
        << c.location << ": " << plan.error().message();
  }
}

TEST(Redirect, ApplyDropsBodyAndCredentials) {
  // X-Api-Key stands here twice, in different letter case, to show that matching ignores case and
  // removes repeats as well.
  std::vector<Header> headers = {
      {"Authorization", "Bearer t"},        {"X-Api-Key", "k"}, {"Cookie", "s=1"},
      {"Content-Type", "application/json"}, {"Accept", "*/*"},  {"x-api-key", "k2"}};
  std::optional<std::string> body = "{}";

  // Both halves work on copies, so the second starts again from the full set.
  auto same = headers;
  auto same_body = body;
  // The braces fill url, method, drop_body and cross_origin in that order. With both flags false
  // even the credentials stay.
  apply_redirect({"http://h/b", "POST", false, false}, same, same_body);
  EXPECT_EQ(same, headers);
  EXPECT_EQ(same_body, body);

  auto other = headers;
  auto other_body = body;
  // With both flags true, cross_origin removes four of the six headers and drop_body removes
  // Content-Type along with the body, which leaves Accept alone.
  apply_redirect({"http://x/b", "GET", true, true}, other, other_body);
  EXPECT_EQ(other, (std::vector<Header>{{"Accept", "*/*"}}));
  EXPECT_FALSE(other_body.has_value());
}

}  // namespace redirect_test
}  // namespace korvel::platform::http
