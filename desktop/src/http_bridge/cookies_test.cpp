/*
 * Checks cookie parsing, matching and both directions of the store exchange with plain tables and
 * an in-memory store. The header tests pass a cookie list straight to cookie_header_for, while the
 * save tests build response headers with set_cookies and look at what RecordingStore was handed.
 * Expiry is judged against the one fixed kNow, so results do not depend on the day they run.
 */
#include "desktop/src/http_bridge/cookies.h"

#include <gtest/gtest.h>

namespace korvel::http_bridge {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;

WebCookie cookie(std::string name, std::string domain, std::string path = "/") {
  WebCookie c;
  c.name = std::move(name);
  c.value = "v";
  c.domain = std::move(domain);
  c.path = std::move(path);
  return c;
}

// suffix_only ends api.example.com as text but not at a dot, so it appears in no expected header;
// neither do sibling and other_site, whose hosts are not requested.
TEST(CookieHeader, OnlyCookiesTheUrlMayCarryAreSent) {
  std::vector<WebCookie> store = {
      cookie("api", "api.example.com"),
      cookie("parent", ".example.com"),
      cookie("other_site", "evil.test"),
      cookie("sibling", "www.example.com"),
      cookie("suffix_only", "ple.com"),
      cookie("scoped", "api.example.com", "/api"),
      cookie("auth_only", "api.example.com", "/auth"),
  };
  WebCookie secure = cookie("secure", "api.example.com");
  secure.secure = true;
  store.push_back(secure);
  WebCookie gone = cookie("expired", "api.example.com");
  gone.expires = kNow - 1;
  store.push_back(gone);
  WebCookie max_age_wins = cookie("max_age_wins", "api.example.com");
  max_age_wins.expires = kNow - 1;
  max_age_wins.max_age = 60;
  store.push_back(max_age_wins);

  struct Case {
    std::string url;
    std::optional<std::string> header;
  };
  // scoped and auth_only lead because their paths are longer than "/"; the rest are equal in path
  // length and follow in list order. The second case loses secure to plain http, and /apix shows
  // that /api is not matched as bare text.
  const Case cases[] = {
      {"https://api.example.com/api/x", "scoped=v; api=v; parent=v; secure=v; max_age_wins=v"},
      {"http://api.example.com/api/x", "scoped=v; api=v; parent=v; max_age_wins=v"},
      {"https://api.example.com/auth/x", "auth_only=v; api=v; parent=v; secure=v; max_age_wins=v"},
      {"https://api.example.com/apix", "api=v; parent=v; secure=v; max_age_wins=v"},
      {"https://unrelated.test/api/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cookie_header_for(store, c.url, kNow), c.header) << c.url;
}

TEST(CookieHeader, HostOnlyDefaultPathAndUnsendableCookies) {
  WebCookie no_domain = cookie("hostonly", "", "");
  // Written out as semi=a;b it parses back with the value a, and that mismatch keeps it out of the
  // header.
  WebCookie bad_value = cookie("semi", "api.example.com");
  bad_value.value = "a;b";
  WebCookie nameless = cookie("", "api.example.com");
  std::vector<WebCookie> store = {no_domain, bad_value, nameless};
  // No Path: the default path of /api/a/b is /api/a.
  EXPECT_EQ(cookie_header_for(store, "https://api.example.com/api/a/b", kNow), "hostonly=v");
  // A cookie the store keeps without Domain and Path is the requested host's
  // own, under the requested path's default path.
  EXPECT_EQ(cookie_header_for(store, "https://api.example.com/auth/x", kNow), "hostonly=v");
}

TEST(SetCookieParse, AttributesAndRefusals) {
  auto c = parse_set_cookie(
      " sid = abc ; Domain=.Example.com; Path=/api; Secure; HttpOnly; SameSite=lax; "
      "Partitioned; Max-Age=60; Expires=Wed, 21 Oct 2015 07:28:00 GMT");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->cookie.name, "sid");
  EXPECT_EQ(c->cookie.value, "abc");
  EXPECT_EQ(c->cookie.domain, ".Example.com");
  EXPECT_EQ(c->cookie.path, "/api");
  EXPECT_TRUE(c->cookie.secure && c->cookie.http_only && c->cookie.partitioned);
  EXPECT_EQ(c->cookie.same_site, "Lax");
  EXPECT_EQ(c->cookie.max_age, 60);
  EXPECT_EQ(c->cookie.expires, 1445412480);

  // In order: no "=", an empty name, a byte above ASCII and a control byte.
  for (std::string bad : {"novalue", "=v", "a=\x80", "a=b\x01"}) {
    EXPECT_FALSE(parse_set_cookie(bad)) << bad;
  }
  auto relative = parse_set_cookie("a=b; Path=relative; Max-Age=1x");
  ASSERT_TRUE(relative);
  EXPECT_FALSE(relative->has_path);
  EXPECT_FALSE(relative->cookie.max_age);
}

TEST(CookieDate, Rfc6265Forms) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> seconds;
  };
  // The first three write the same instant with different orders and separators. 29 February
  // passes for 2020 but not for 2019, which is no leap year; the last three fail for a missing
  // time, an hour above 23 and an unknown month.
  const Case cases[] = {
      {"Wed, 21 Oct 2015 07:28:00 GMT", 1445412480},
      {"Wednesday, 21-Oct-15 07:28:00 GMT", 1445412480},
      {"Wed Oct 21 07:28:00 2015", 1445412480},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Sat, 29 Feb 2020 00:00:00 GMT", 1582934400},
      {"Fri, 29 Feb 2019 00:00:00 GMT", std::nullopt},
      {"21 Oct 2015", std::nullopt},
      {"Wed, 21 Oct 2015 25:00:00 GMT", std::nullopt},
      {"Wed, 21 Foo 2015 07:28:00 GMT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cookie_date(c.text), c.seconds) << c.text;
}

TEST(CookiePaths, DefaultPathAndMatching) {
  EXPECT_EQ(default_cookie_path("/api/a/b"), "/api/a");
  EXPECT_EQ(default_cookie_path("/api"), "/");
  EXPECT_EQ(default_cookie_path(""), "/");
  EXPECT_TRUE(cookie_path_matches("/api/x", "/api"));
  EXPECT_TRUE(cookie_path_matches("/api/x", "/api/"));
  EXPECT_TRUE(cookie_path_matches("/api", "/api"));
  EXPECT_FALSE(cookie_path_matches("/apix", "/api"));
  EXPECT_TRUE(cookie_domain_matches("a.example.com", "example.com"));
  EXPECT_FALSE(cookie_domain_matches("aexample.com", "example.com"));
  EXPECT_FALSE(cookie_domain_matches("1.2.3.4", "2.3.4"));
}

// Stands in for the web view's store and keeps sets and deletes apart, each in arrival order, so a
// test can tell which call a cookie took.
class RecordingStore : public CookieStore {
 public:
  boost::asio::awaitable<Result<std::vector<WebCookie>>> all_cookies() override {
    co_return cookies;
  }
  Status set_cookie(const WebCookie& c) override {
    if (fail_after >= 0 && handed >= fail_after) return Err(Error("gone"));
    ++handed;
    sets.push_back(c);
    return {};
  }
  Status delete_cookie(const WebCookie& c) override {
    if (fail_after >= 0 && handed >= fail_after) return Err(Error("gone"));
    ++handed;
    deletes.push_back(c);
    return {};
  }
  std::vector<WebCookie> cookies, sets, deletes;
  // Number of hand-overs, sets and deletes together, that succeed before further ones fail; a
  // negative value turns failing off.
  int fail_after = -1;
  int handed = 0;
};

// The leading content-type entry checks that headers other than Set-Cookie are passed over.
std::vector<http::Header> set_cookies(std::initializer_list<std::string> values) {
  std::vector<http::Header> out{{"content-type", "text/plain"}};
  for (const auto& v : values) out.push_back({"set-cookie", v});
  return out;
}

// zero and past are already expired and go to delete_cookie; revived has the same past Expires but
// a positive Max-Age, so it is set. sibling, suffix, bad and noequals reach the store in neither
// way.
TEST(SaveResponseCookies, DomainPathAndExpiry) {
  RecordingStore store;
  auto headers = set_cookies({
      "plain=1",
      "dotted=1; Domain=.API.Example.COM",
      "parent=1; Domain=example.com",
      "sibling=1; Domain=www.example.com",
      "suffix=1; Domain=ple.com",
      "zero=1; Max-Age=0",
      "past=1; Expires=Thu, 01 Jan 1970 00:00:01 GMT",
      "revived=1; Max-Age=10; Expires=Thu, 01 Jan 1970 00:00:01 GMT",
      "bad=\x80",
      "noequals",
  });
  ASSERT_TRUE(save_response_cookies(store, "https://api.example.com/api/a/b", headers, kNow).ok());
  std::vector<std::string> set_names;
  for (const auto& c : store.sets) set_names.push_back(c.name);
  EXPECT_EQ(set_names, (std::vector<std::string>{"plain", "dotted", "parent", "revived"}));
  ASSERT_EQ(store.deletes.size(), 2u);
  EXPECT_EQ(store.deletes[0].name, "zero");
  EXPECT_EQ(store.deletes[1].name, "past");
  EXPECT_EQ(store.sets[0].domain, "api.example.com");
  EXPECT_EQ(store.sets[0].path, "/api/a");
  // The Domain attribute goes on as the header carried it.
  EXPECT_EQ(store.sets[1].domain, ".API.Example.COM");

  RecordingStore root;
  ASSERT_TRUE(
      save_response_cookies(root, "https://api.example.com/api", set_cookies({"a=1"}), kNow).ok());
  EXPECT_EQ(root.sets.at(0).path, "/");
}

// a uses up the one allowed hand-over, b fails and ends the loop, and c is never offered.
TEST(SaveResponseCookies, FailedHandOverStopsAndKeepsEarlier) {
  RecordingStore store;
  store.fail_after = 1;
  auto s = save_response_cookies(store, "https://api.example.com/api/x",
                                 set_cookies({"a=1", "b=1", "c=1"}), kNow);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "cannot update session cookies");
  ASSERT_EQ(store.sets.size(), 1u);
  EXPECT_EQ(store.sets[0].name, "a");
}

}  // namespace
}  // namespace korvel::http_bridge
