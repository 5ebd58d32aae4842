#include "platform/http/url.h"

#include <gtest/gtest.h>

namespace korvel::platform::http {
namespace url_test {

TEST(Url, LoopbackHosts) {
  struct Case {
    std::string_view host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"::1", true},
      {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      {"[::ffff:127.0.0.2]", true},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::ffff:10.0.0.1", false},
      {"localhost.evil.example", false},
      {"evil.example", false},
      {"127.0.0.1.nip.io", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

TEST(Url, CredentialsOnlyOverHttpsOrLoopback) {
  struct Case {
    std::string_view url;
    bool allowed;
  } cases[] = {
      {"https://cloud.example/api", true},
      {"HTTPS://cloud.example", true},
      {"http://localhost:8080/api", true},
      {"http://127.0.0.1/", true},
      {"http://[::1]:3000", true},
      {"http://cloud.example/api", false},
      // The user info is not the host.
      {"http://localhost:1@evil.example", false},
      {"http://127.0.0.1@evil.example/", false},
      {"ftp://localhost/", false},
      {"localhost:8080", false},
      {"not a url", false},
      {"https://", false},
      // Hosts as curl, which sends the request, reads them; an authority that
      // Boost.URL reads otherwise is refused even over https.
      {"http://127.0.0.1.evil.example/", false},
      {"https://127.0.0.1.evil.example/", false},
      {"http://127.0.0.1:80.evil.example/", false},
      {"http://[::1].evil.example/", false},
      {"http://localhost.evil.example/", false},
      {"http://localhost\\@evil.example/", false},
      {"http:/localhost/", false},
      {"http://127.1/", false},
      {"http://2130706433/", false},
      {"http://a.example:99999/", false},
      {"http://local%68ost:8080/", true},
      {"http://[0:0::1]:3000/", true},
  };
  // Twice: the second reading of each text is the remembered one, and must say
  // the same.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      Status s = require_secure_or_loopback(c.url);
      EXPECT_EQ(s.ok(), c.allowed)
          << round << " " << c.url << (s.ok() ? "" : ": " + s.error().message());
    }
  }
  EXPECT_EQ(require_secure_or_loopback("http://localhost:1@evil.example").error().message(),
            "refusing to send credentials over cleartext http:// to evil.example; use https://");
  EXPECT_EQ(require_secure_or_loopback("http://127.0.0.1.evil.example/").error().message(),
            "URL \"http://127.0.0.1.evil.example/\" is ambiguous: its host reads as "
            "\"127.0.0.1.evil.example\" or as \"127.0.0.1\"");
}

// A refused URL is often one the user pasted with a token in it; the error
// text (which reaches logs) keeps the parts that explain the refusal only.
TEST(Url, RefusalsDoNotEchoUserPartQueryOrFragment) {
  struct Case {
    std::string_view url;
    std::string_view message;
  };
  const Case cases[] = {
      {"ftp://files.example/x?token=SECRET",
       "URL must use https:// (or http:// to a loopback host), got ftp://files.example/x?…"},
      // A user part makes Boost.URL read no host for an ftp URL: refused as ambiguous.
      {"ftp://me:SECRET@files.example/x#SECRET",
       "URL \"ftp://…@files.example/x#…\" is ambiguous: its host reads as \"files.example\" or "
       "as \"\""},
      {"http://:SECRET@/x", "invalid URL \"http://…@/x\": No host part in the URL"},
      {"http://a.example:99999/?k=SECRET",
       "invalid URL \"http://a.example:99999/?…\": Port number was not a decimal number between 0 "
       "and 65535"},
      {"http://127.0.0.1.evil.example/?SECRET",
       "URL \"http://127.0.0.1.evil.example/?…\" is ambiguous: its host reads as "
       "\"127.0.0.1.evil.example\" or as \"127.0.0.1\""},
  };
  for (const Case& c : cases) {
    Status s = require_secure_or_loopback(c.url);
    ASSERT_FALSE(s.ok()) << c.url;
    EXPECT_EQ(s.error().message(), c.message) << c.url;
  }
  // Text curl cannot read at all is shown the same way.
  Status garbled = require_secure_or_loopback("not a url?SECRET");
  ASSERT_FALSE(garbled.ok());
  EXPECT_EQ(garbled.error().message().find("SECRET"), std::string::npos)
      << garbled.error().message();
}

TEST(Url, PathSegmentEncoding) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"abc-DEF_123.~", "abc-DEF_123.~"},
      {"a/b", "a%2Fb"},
      {"a b?c#d", "a%20b%3Fc%23d"},
      {"%2F", "%252F"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"é", "%C3%A9"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_path_segment(c.in), c.out) << c.in;
}

TEST(Url, SameOrigin) {
  struct Case {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"https://a.example/x", "https://a.example:443/y?q", true},
      {"http://a.example/", "http://A.EXAMPLE:80/", true},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/other", true},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8081/", false},
      {"http://a.example/", "https://a.example/", false},
      {"http://localhost:8080/", "http://127.0.0.1:8080/", false},
      {"http://a.example/", "not a url", false},
      {"http://127.0.0.1/", "http://127.0.0.1.evil.example/", false},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080.evil.example:9/", false},
      {"http://[::1]:80/", "http://[0:0::1]/", true},
      {"HTTPS://h.example/", "https://H.example:443/", true},
  };
  for (const Case& c : cases) EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace url_test
}  // namespace korvel::platform::http
