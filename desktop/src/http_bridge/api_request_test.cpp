/*
 * Tests the URL check, the decoding of records and frames, the in-flight registry, the UTF-8 carry
 * and both API commands, the latter against a local HTTP server. The BridgeSend fixture joins that
 * server, a DesktopHttp whose API base is the server, and a fake web view holding the page address
 * and the cookies. A logger on the server records requests in a mutex-guarded list, which the
 * tests read to see what was really sent. Tests of cancel and reset hold a response back with an
 * atomic flag, stop or reset the call, and then let the server go on.
 */
#include "desktop/src/http_bridge/api_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/src/http_bridge/api_commands.h"
#include "desktop/src/http_bridge/bridge_registration.h"
#include "desktop/src/http_bridge/bridge_test_support.h"
#include "platform/http/test_support.h"
#include "util/async/test_helpers.h"
#include "util/json/decoder.h"
#include "util/text.h"

namespace korvel::http_bridge {
namespace {

using testing::encode_frame;
using testing::FakeWebView;

// The rows differ from an accepted address in one respect at a time. An explicit port 443 and an
// upper-case host still match, while "/Auth/x" does not, because paths keep their case.
TEST(ApiUrls, OnlyApiAndAuthPathsOfTheApiOrigin) {
  const std::string base = "https://api.example.com";
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://api.example.com/api/x", true},
      {"https://api.example.com/auth/login?x=1#f", true},
      {"https://api.example.com:443/api/x", true},
      {"https://API.example.com/api/", true},
      {"https://api.example.com/api", false},
      {"https://api.example.com/apix", false},
      {"https://api.example.com/authorize", false},
      {"https://api.example.com/Auth/x", false},
      {"http://api.example.com/api/x", false},
      {"https://api.example.com:8443/api/x", false},
      {"https://user:pw@api.example.com/api/x", false},
      {"https://other.example.com/api/x", false},
      {"ftp://api.example.com/api/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_api_url(c.url, base), c.allowed) << c.url;
  // A missing port counts as the scheme's default, so no port and port 80 are the same origin for
  // http.
  EXPECT_TRUE(same_origin("http://a.test/x", "http://a.test:80/y"));
  EXPECT_FALSE(same_origin("http://a.test/x", "https://a.test/x"));
}

// The object form carries an unknown key to show that it is ignored. The array form stops after
// three values, which leaves headers, hasBody and timeoutMs at their defaults.
TEST(ApiRequestRecord, ObjectAndArrayForms) {
  auto obj = json::decode<ApiRequest>(
      R"({"id":"1","url":"https://a.test/api/x","method":"GET","headers":[["a","b"]],"hasBody":true,"timeoutMs":5,"extra":1})");
  ASSERT_TRUE(obj.ok()) << obj.error().message();
  EXPECT_EQ(obj->headers.size(), 1u);
  EXPECT_TRUE(obj->has_body);
  EXPECT_EQ(obj->timeout_ms, 5u);
  auto arr = json::decode<ApiRequest>(R"(["1","https://a.test/api/x","GET"])");
  ASSERT_TRUE(arr.ok()) << arr.error().message();
  EXPECT_FALSE(arr->has_body);
  // Refused in turn: a relative address, null where a list is expected, pairs of one and of three
  // entries, a repeated key, and a missing id. Headers may be left out, but they may not be null.
  for (std::string bad : {
           R"({"id":"1","url":"/api/x","method":"GET"})",
           R"({"id":"1","url":"https://a.test/api/x","method":"GET","headers":null})",
           R"({"id":"1","url":"https://a.test/api/x","method":"GET","headers":[["a"]]})",
           R"({"id":"1","url":"https://a.test/api/x","method":"GET","headers":[["a","b","c"]]})",
           R"({"id":"1","id":"2","url":"https://a.test/api/x","method":"GET"})",
           R"({"url":"https://a.test/api/x","method":"GET"})",
       }) {
    EXPECT_FALSE(json::decode<ApiRequest>(bad).ok()) << bad;
  }
}

TEST(RequestFrame, MalformedFramesAreRefused) {
  const std::string good = R"({"id":"1","url":"https://a.test/api/x","method":"GET"})";
  std::string too_long = encode_frame(good);
  // Raises the lowest length byte by one, so the frame claims one byte more than it holds.
  too_long[3] = static_cast<char>(too_long[3] + 1);
  // The bytes 123 and 125 spell "{}", a complete frame whose record lacks its required fields. The
  // entries 256, -1, 2.5 and 5.0 are not accepted as byte values, the last one even though it is a
  // whole number. In the final row the length covers the stray "x" behind the record.
  const InvokePayload cases[] = {
      InvokePayload::bytes("\0\0\0"),
      InvokePayload::bytes(too_long),
      InvokePayload::json("[0,0,0,2,123,125]"),
      InvokePayload::json("[0,0,0,1,256]"),
      InvokePayload::json("[0,0,0,1,-1]"),
      InvokePayload::json("[0,0,0,1,2.5]"),
      InvokePayload::json("[0,0,0,1,5.0]"),
      InvokePayload::json("{\"a\":1}"),
      InvokePayload::bytes(encode_frame(good + " x")),
  };
  for (const auto& p : cases) {
    auto r = decode_request_frame(p);
    ASSERT_FALSE(r.ok()) << p.data;
    EXPECT_EQ(r.error().message(), "invalid API request frame");
  }
  // White space after the record is accepted as part of the JSON, unlike the stray "x" above.
  auto ws = decode_request_frame(InvokePayload::bytes(encode_frame(good + " \n", "body")));
  ASSERT_TRUE(ws.ok());
  EXPECT_FALSE(ws->body) << "hasBody false ignores the body part";
  std::string with_body =
      R"({"id":"1","url":"https://a.test/api/x","method":"POST","hasBody":true})";
  // Nothing follows the JSON, but hasBody is set, so the body has to be present and empty rather
  // than absent.
  auto empty = decode_request_frame(InvokePayload::bytes(encode_frame(with_body)));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->body, "");
  // Spells the frame as a JSON list of numbers. Reading the bytes as unsigned makes 0xff come out
  // as 255 and not -1, and the last comma is overwritten with the closing bracket.
  std::string as_json = "[";
  for (unsigned char c : encode_frame(with_body, "\x01\xff")) as_json += std::to_string(c) + ",";
  as_json.back() = ']';
  auto listed = decode_request_frame(InvokePayload::json(as_json));
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->body, std::string("\x01\xff"));
}

// Nothing is sent here; the guards are created directly to check how two registrations under one
// id affect each other.
TEST(InflightRegistry, SameIdTwiceAndCancelTwice) {
  async::Runtime rt(1);
  auto http = DesktopHttp::create(rt.get_executor(), "http://127.0.0.1:1");
  ASSERT_TRUE(http.ok());
  auto& h = **http;
  {
    auto first = std::make_unique<InflightGuard>(h.register_inflight_request("a"));
    InflightGuard second = h.register_inflight_request("a");
    // The second registration took over the id, so the cancel reaches that one and leaves the
    // older notifier unset.
    desktop_api_cancel(h, "a");
    EXPECT_TRUE(second.cancel_notifier().is_set());
    EXPECT_FALSE(first->cancel_notifier().is_set());
    desktop_api_cancel(h, "a");  // nothing left: no effect
    EXPECT_EQ(h.inflight_count(), 0u);
  }
  {
    // Held by pointer so that the older guard can be ended while the newer one is still alive.
    auto first = std::make_unique<InflightGuard>(h.register_inflight_request("b"));
    InflightGuard second = h.register_inflight_request("b");
    first.reset();  // the older one ends: the newer entry stays
    EXPECT_EQ(h.inflight_count(), 1u);
  }
  EXPECT_EQ(h.inflight_count(), 0u);
}

// ---------------------------------------------------------------- over HTTP

struct Seen {
  std::string method, path, body;
  // A list and not a map, so a header sent twice, such as x-a, keeps both of its values.
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
};

// Runs calls against a real server and keeps what that server received. Handlers are added inside
// the tests, after SetUp has already started the server.
class BridgeSend : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before the server starts, so no request can go unrecorded. It runs on the server's
    // threads, hence the lock around the list.
    server_->set_logger([this](const httplib::Request& req, const httplib::Response&) {
      Seen s{req.method, req.path, req.body, {}};
      for (const auto& [k, v] : req.headers) s.headers.emplace_back(util::ascii_lower(k), v);
      std::lock_guard lock(m_);
      seen_.push_back(std::move(s));
    });
    server_.start();
    auto http = DesktopHttp::create(rt_.get_executor(), server_.url(""));
    ASSERT_TRUE(http.ok()) << http.error().message();
    http_ = *http;
  }
  // The logger uses m_ and seen_, which are declared after server_ and so destroyed before it. The
  // server has to be stopped while they still exist.
  void TearDown() override { server_.stop(); }

  // `extra` is pasted in before the closing brace and so has to begin with a comma. The id is
  // fixed as "r1", which is the id the cancel tests use.
  std::string request_json(const std::string& path, const std::string& method = "GET",
                           const std::string& extra = "") {
    return R"({"id":"r1","url":")" + server_.url(path) + R"(","method":")" + method + "\"" + extra +
           "}";
  }
  // Blocks until the command has finished. The command keeps references to view_, app_ and the
  // client, all of which belong to the fixture and outlive the call.
  Result<std::string> call(const std::string& header_json, const std::string& body = "") {
    auto payload = InvokePayload::bytes(encode_frame(header_json, body));
    return async::test::run(rt_, desktop_api_request(view_, *http_, app_, payload));
  }
  std::vector<Seen> seen() {
    // Returns a copy made under the lock, so the caller can walk it while the server is still
    // logging.
    std::lock_guard lock(m_);
    return seen_;
  }
  // The server logs a request after its response went out, so the last one
  // may lag the client's answer by a moment.
  std::vector<Seen> seen_at_least(std::size_t n) {
    // Gives up after 5000 waits of a millisecond and returns what there is, so callers still have
    // to check the size.
    for (int i = 0; i < 5000 && seen().size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return seen();
  }
  static std::vector<std::string> values(const Seen& s, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& [k, v] : s.headers)
      if (k == name) out.push_back(v);
    return out;
  }
  // The domain is the test server's address, so by default the cookie goes with calls to that
  // server; a test changes path or domain to keep it out.
  WebCookie api_cookie(std::string name, std::string path = "/") {
    WebCookie c;
    c.name = std::move(name);
    c.value = "v";
    c.domain = "127.0.0.1";
    c.path = std::move(path);
    return c;
  }

  async::Runtime rt_{2};
  http::testing::HttpServer server_;
  std::shared_ptr<DesktopHttp> http_;
  FakeWebView view_;
  AppUiOrigin app_{"https://korvel.example", std::string("http://korvel.localhost")};
  std::mutex m_;
  std::vector<Seen> seen_;
};

TEST_F(BridgeSend, RefusedCallsSendNothing) {
  // Matches any path, so a GET that slipped past the checks would succeed and show up in the log.
  server_->Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  struct Case {
    std::string label, page, header_json, error;
  };
  const std::string main = "main", page = "http://korvel.localhost/index.html";
  // The rows follow the order of the checks: source, URL, method, headers. "get" is a well-formed
  // method that is not on the list, while the empty one and "G T" are not tokens at all, hence the
  // different texts. The two "/admin" rows show that dot segments are resolved before the path is
  // checked, plain or escaped.
  const Case cases[] = {
      {"second", page, request_json("/api/x"), "native API requests require the app UI"},
      {main, "https://elsewhere.test/", request_json("/api/x"),
       "native API requests require the app UI"},
      {main, "not a url", request_json("/api/x"), "cannot determine request source"},
      {main, page, request_json("/api"), "API URL is not allowed"},
      {main, page, request_json("/api/../admin"), "API URL is not allowed"},
      {main, page, request_json("/api/%2e%2e/admin"), "API URL is not allowed"},
      {main, page, request_json("/api/x", "get"), "HTTP method is not allowed"},
      {main, page, request_json("/api/x", "Get"), "HTTP method is not allowed"},
      {main, page, request_json("/api/x", "TRACE"), "HTTP method is not allowed"},
      {main, page, request_json("/api/x", ""), "invalid HTTP method"},
      {main, page, request_json("/api/x", "G T"), "invalid HTTP method"},
      {main, page, request_json("/api/x", "GET", R"(,"headers":[["bad name","x"]])"),
       "invalid header name"},
      {main, page, request_json("/api/x", "GET", R"(,"headers":[["x-a","a\nb"]])"),
       "invalid header value"},
  };
  for (const auto& c : cases) {
    view_.label_ = c.label;
    view_.page = c.page;
    auto r = call(c.header_json);
    ASSERT_FALSE(r.ok()) << c.header_json;
    EXPECT_EQ(r.error().message(), c.error) << c.header_json;
  }
  EXPECT_TRUE(seen().empty());
  // A refused call must also take its id out of the registry again.
  EXPECT_EQ(http_->inflight_count(), 0u);
  view_.label_ = main;
  view_.page = page;
  // Label and page are right this time, so the failure comes from the lookup of the page address
  // itself.
  view_.page_fails = true;
  auto r = call(request_json("/api/x"));
  EXPECT_EQ(r.error().message(), "cannot determine request source");
}

// Follows one call through every conversion: request frame, headers, cookies, response frame and
// the cookie store afterwards.
TEST_F(BridgeSend, RequestAndResponseFramesByteForByte) {
  server_->Post("/api/items", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Twice", "1");
    res.set_header("Set-Cookie", "sid=new; Path=/api");
    res.set_header("X-Twice", "2");
    res.set_header("Set-Cookie", "gone=1; Max-Age=0; Path=/");
    res.set_header("X-Latin", "caf\xc3\xa9");
    res.set_header("X-Tab", "a\tb");
    // The length is given because the content begins with a zero byte, at which a plain literal
    // would end.
    res.set_content(std::string("\x00\x01\xff", 3), "application/octet-stream");
  });
  // Of the four cookies, auth_only has a path that does not cover "/api/items" and foreign belongs
  // to another host, so neither may be sent.
  view_.add(api_cookie("sid", "/api"));
  view_.add(api_cookie("gone"));
  view_.add(api_cookie("auth_only", "/auth"));
  WebCookie foreign = api_cookie("foreign");
  foreign.domain = "evil.test";
  view_.add(foreign);
  // The Cookie and Sec-Fetch-Mode values contain a line break that would fail the value check. The
  // call succeeds because such names are dropped before their values are examined.
  std::string header = request_json(
      "/api/items", "POST",
      R"(,"headers":[["X-A","1"],["x-a","2"],["Cookie","x\n"],["Sec-Fetch-Mode","\n"],)"
      R"(["Proxy-Authorization","p"],["Referer","r"],["X-Utf8","caf\u00e9"],["Content-Type","text/plain"]],"hasBody":true)");
  auto r = call(header, std::string("b\0dy", 4));
  ASSERT_TRUE(r.ok()) << r.error().message();

  auto got = seen_at_least(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, std::string("b\0dy", 4));
  EXPECT_EQ(values(got[0], "x-a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(values(got[0], "origin"), (std::vector<std::string>{"http://korvel.localhost"}));
  // A single cookie header, built from the store; the value the page tried to set is gone.
  EXPECT_EQ(values(got[0], "cookie"), (std::vector<std::string>{"sid=v; gone=v"}));
  EXPECT_EQ(values(got[0], "x-utf8"), (std::vector<std::string>{"caf\xc3\xa9"}));
  EXPECT_TRUE(values(got[0], "sec-fetch-mode").empty());
  EXPECT_TRUE(values(got[0], "proxy-authorization").empty());
  EXPECT_TRUE(values(got[0], "referer").empty());

  const std::string& frame = *r;
  ASSERT_GE(frame.size(), 4u);
  std::uint32_t m = (std::uint32_t(static_cast<unsigned char>(frame[0])) << 24) |
                    (std::uint32_t(static_cast<unsigned char>(frame[1])) << 16) |
                    (std::uint32_t(static_cast<unsigned char>(frame[2])) << 8) |
                    std::uint32_t(static_cast<unsigned char>(frame[3]));
  // Four length bytes, the head, and the three body bytes make up the entire frame.
  ASSERT_EQ(frame.size(), 4 + m + 3);
  std::string head = frame.substr(4, m);
  EXPECT_EQ(head.rfind(R"({"status":201,"statusText":"Created","headers":[)", 0), 0u) << head;
  EXPECT_NE(head.find(R"(["x-twice","1"],["x-twice","2"])"), std::string::npos) << head;
  EXPECT_NE(head.find(R"(["x-tab","a\tb"])"), std::string::npos) << head;
  EXPECT_EQ(head.find("set-cookie"), std::string::npos) << head;
  // The value holds bytes above 0x7E and was its name's sole value, so the name disappears with
  // it.
  EXPECT_EQ(head.find("x-latin"), std::string::npos) << head;
  EXPECT_EQ(frame.substr(4 + m), std::string("\x00\x01\xff", 3));

  // The cookies went back into the web view's store.
  std::vector<std::string> names;
  for (const auto& c : view_.cookies()) names.push_back(c.name + "@" + c.path + "=" + c.value);
  std::sort(names.begin(), names.end());
  // "sid" was replaced under its own path, "gone" was deleted by Max-Age=0, and the two cookies
  // that were not sent are unchanged.
  EXPECT_EQ(names, (std::vector<std::string>{"auth_only@/auth=v", "foreign@/=v", "sid@/api=new"}));
}

// A 404 has to come back as a successful call that carries the status; failures are kept for calls
// that got no usable response.
TEST_F(BridgeSend, StatusesAreAnswersNotFailures) {
  server_->Get("/api/missing",
               [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server_->Get("/api/odd",
               [](const httplib::Request&, httplib::Response& res) { res.status = 299; });
  server_->Get("/api/empty",
               [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  auto missing = call(request_json("/api/missing"));
  ASSERT_TRUE(missing.ok());
  EXPECT_NE(missing->find(R"("status":404,"statusText":"Not Found")"), std::string::npos);
  auto odd = call(request_json("/api/odd"));
  ASSERT_TRUE(odd.ok());
  // The phrase is looked up from the number, and a number without an entry gives an empty text
  // instead of an error.
  EXPECT_NE(odd->find(R"("status":299,"statusText":"")"), std::string::npos);
  // The largest time limit is a limit far away, not one that has passed.
  auto far = call(request_json("/api/missing", "GET", R"(,"timeoutMs":18446744073709551615)"));
  ASSERT_TRUE(far.ok()) << far.error().message();
  auto empty = call(request_json("/api/empty"));
  ASSERT_TRUE(empty.ok());
  // Reads the two low length bytes, which is enough for a head shorter than 65536 bytes.
  std::uint32_t m =
      static_cast<unsigned char>((*empty)[3]) | (static_cast<unsigned char>((*empty)[2]) << 8);
  // With no body the frame ends right after the head.
  EXPECT_EQ(empty->size(), 4 + m);
}

TEST_F(BridgeSend, RedirectsAreFollowedInsideTheApi) {
  server_->Post("/api/r302", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/api/target");
    res.set_header("Set-Cookie", "hop=1; Path=/");
  });
  // These hops answer with a relative Location, so the test also covers resolving it against the
  // hop's own address.
  for (int code : {303, 307, 308}) {
    auto path = "/api/r" + std::to_string(code);
    auto handler = [code](const httplib::Request&, httplib::Response& res) {
      res.status = code;
      res.set_header("Location", "target");  // relative to /api/
    };
    server_->Post(path, handler);
    server_->Put(path, handler);
  }
  // The server answers HEAD with its GET handler.
  server_->Get("/api/r303", [](const httplib::Request&, httplib::Response& res) {
    res.status = 303;
    res.set_header("Location", "/api/target");
  });
  auto target = [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content("done", "text/plain");
  };
  server_->Get("/api/target", target);
  server_->Post("/api/target", target);
  server_->Put("/api/target", target);
  server_->Get("/api/away", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "http://localhost:1/api/x");
  });
  server_->Get("/api/outside", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "/admin");
  });
  // Registered ahead of the pattern below, which would match this path too; the first handler that
  // fits is used. From 0 to 9 makes ten requests and nine redirects, just inside the limit.
  server_->Get("/api/chain/9", target);
  server_->Get(R"(/api/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/api/chain/" + std::to_string(std::stoi(req.matches[1]) + 1));
  });
  // An eleventh request would find an answer here, so the expected error can come from nothing but
  // the limit.
  server_->Get("/api/loop/10", target);
  server_->Get(R"(/api/loop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 308;
    res.set_header("Location", "/api/loop/" + std::to_string(std::stoi(req.matches[1]) + 1));
  });
  server_->Get("/api/nolocation",
               [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
  // Has a Location header but a status that is not followed, the counterpart of the 302 without a
  // Location above.
  server_->Get("/api/r304", [](const httplib::Request&, httplib::Response& res) {
    res.status = 304;
    res.set_header("Location", "/api/target");
  });

  struct Case {
    std::string method, path;
    std::string final_method;  // at /api/target; empty: the call ends elsewhere
    bool body_kept;
    std::string error;
    std::size_t requests;  // that reach the server
  };
  // A 303 makes GET out of POST and PUT but leaves HEAD alone, and 307 and 308 keep both method
  // and body. The refused targets count one request, because the hop itself is sent before its
  // Location can be judged.
  const Case cases[] = {
      {"POST", "/api/r302", "GET", false, "", 2},
      {"POST", "/api/r303", "GET", false, "", 2},
      {"PUT", "/api/r303", "GET", false, "", 2},
      {"HEAD", "/api/r303", "HEAD", false, "", 2},
      {"POST", "/api/r307", "POST", true, "", 2},
      {"PUT", "/api/r308", "PUT", true, "", 2},
      {"GET", "/api/away", "", false, "API redirect is not allowed", 1},
      {"GET", "/api/outside", "", false, "API redirect is not allowed", 1},
      {"GET", "/api/chain/0", "", false, "", 10},  // nine redirects followed
      {"GET", "/api/loop/0", "", false, "too many API redirects", 10},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(m_);
      seen_.clear();
    }
    // GET and HEAD go without a body; the other methods bring a content type too, so its removal
    // can be checked along with the body.
    bool with_body = c.method != "GET" && c.method != "HEAD";
    std::string extra =
        with_body ? R"(,"headers":[["Content-Type","text/plain"]],"hasBody":true)" : "";
    auto r = call(request_json(c.path, c.method, extra), with_body ? "payload" : "");
    // Every row waits for all of its requests to be logged, so that none is
    // counted in the next row.
    auto got = seen_at_least(c.requests);
    EXPECT_EQ(got.size(), c.requests) << c.method << " " << c.path;
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().message(), c.error) << c.path;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().message();
    if (c.final_method.empty()) continue;
    ASSERT_EQ(got.size(), 2u) << c.method << " " << c.path;
    // Each request is logged by the server thread that served it, so the two
    // entries may come in either order.
    const Seen& hop = got[0].path == "/api/target" ? got[1] : got[0];
    const Seen& final_round = got[0].path == "/api/target" ? got[0] : got[1];
    EXPECT_EQ(hop.path, c.path);
    EXPECT_EQ(final_round.path, "/api/target") << c.path;
    EXPECT_EQ(final_round.method, c.final_method) << c.path;
    // The body and its content type have to stay or go together; a GET made from a POST must carry
    // neither.
    EXPECT_EQ(final_round.body, c.body_kept ? "payload" : "") << c.path;
    EXPECT_EQ(values(final_round, "content-type").empty(), !c.body_kept) << c.path;
    EXPECT_EQ(values(final_round, "origin"), (std::vector<std::string>{"http://korvel.localhost"}));
    if (c.path == "/api/r302") {
      // The hop's cookie was written before the next round read the store.
      EXPECT_EQ(values(final_round, "cookie"), (std::vector<std::string>{"hop=1"}));
    }
  }
  // Both count as final answers: one lacks the target, the other is not a redirect status that is
  // followed.
  for (std::string path : {"/api/nolocation", "/api/r304"}) {
    auto r = call(request_json(path));
    ASSERT_TRUE(r.ok()) << path;
    EXPECT_NE(r->find(path == "/api/r304" ? "\"status\":304" : "\"status\":302"),
              std::string::npos);
  }
}

TEST_F(BridgeSend, TimeOutCancelAndSessionReset) {
  std::atomic<bool> release{false};
  // The rounds whose request reached the server, by the name in its path: a
  // request that an earlier round gave up on (its deadline, its cancel) can
  // still arrive late, and must not pass for the next round's.
  std::mutex arrived_m;
  std::vector<std::string> arrived;
  server_->Get(R"(/api/slow/(\w+))", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(arrived_m);
      arrived.push_back(req.matches[1]);
    }
    // Waits up to 2000 times 5 ms, about ten seconds, so a failing test ends instead of hanging.
    // That is far longer than the 100 ms limit used below.
    for (int i = 0; i < 2000 && !release.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.status = 200;
    res.set_header("Set-Cookie", "late=1");
    res.set_content("late", "text/plain");
  });
  // A deadline runs out as a time-out, not a plain failure.
  auto arrived_for = [&](const std::string& round) {
    std::lock_guard lock(arrived_m);
    return std::find(arrived.begin(), arrived.end(), round) != arrived.end();
  };
  auto timed = call(request_json("/api/slow/timed", "GET", R"(,"timeoutMs":100)"));
  ASSERT_FALSE(timed.ok());
  EXPECT_EQ(timed.error().message(), "API request timed out");

  // Cancelled while the server holds the response.
  auto cancelled = async::test::run(rt_, [&]() -> boost::asio::awaitable<Result<std::string>> {
    auto payload = InvokePayload::bytes(encode_frame(request_json("/api/slow/cancelled")));
    auto task = async::spawn(co_await boost::asio::this_coro::executor,
                             desktop_api_request(view_, *http_, app_, payload));
    // The cancel has an effect only once the id is registered, so the test waits for the entry and
    // not for the request to reach the server.
    EXPECT_TRUE(co_await async::test::eventually([&] { return http_->inflight_count() == 1; }));
    desktop_api_cancel(*http_, "r1");
    auto r = co_await task.join();
    // A task that ended without a result is turned into an error of its own, which the message
    // check afterwards would report.
    co_return r ? std::move(*r) : Result<std::string>(Err(Error("no result")));
  }());
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message(), "API request canceled");
  EXPECT_EQ(http_->inflight_count(), 0u);

  // A reset while the request waits: its response's cookies never land.
  release = false;
  testing::FakeMainWebView main;
  main.view = &view_;
  auto reset = async::test::run(rt_, [&]() -> boost::asio::awaitable<Result<std::string>> {
    auto payload = InvokePayload::bytes(encode_frame(request_json("/api/slow/reset")));
    auto task = async::spawn(co_await boost::asio::this_coro::executor,
                             desktop_api_request(view_, *http_, app_, payload));
    // This request is at the server, so it took its session before the reset.
    EXPECT_TRUE(co_await async::test::eventually([&] { return arrived_for("reset"); }));
    // The order matters: the data is cleared while the server holds the response, and release
    // comes after it, so the response's cookie arrives under a generation that has already moved
    // on.
    auto cleared = co_await desktop_clear_web_data(*http_, main);
    EXPECT_TRUE(cleared.ok());
    release = true;
    auto r = co_await task.join();
    co_return r ? std::move(*r) : Result<std::string>(Err(Error("no result")));
  }());
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ(reset.error().message(), kSessionChanged);
  // The response did set this cookie, so its absence shows that the generation was compared before
  // the save.
  for (const auto& c : view_.cookies()) EXPECT_NE(c.name, "late");
  release = true;
}

TEST_F(BridgeSend, WebDataResetFailures) {
  // Has no view set, which stands for a missing main window.
  testing::FakeMainWebView none;
  auto no_window = async::test::run(rt_, desktop_clear_web_data(*http_, none));
  EXPECT_EQ(no_window.error().message(), "no main webview window");
  testing::FakeMainWebView broken;
  broken.view = &view_;
  broken.hand_over_fails = true;
  auto failed = async::test::run(rt_, desktop_clear_web_data(*http_, broken));
  EXPECT_EQ(failed.error().message(), "clearing webview data: shell gone");
  auto guard = async::test::run(rt_, http_->session().lock());
  // Each attempt raised the generation by one although neither succeeded, so requests begun before
  // a failed reset are cut off as well.
  EXPECT_EQ(*guard, 2u) << "both failures raised the generation";
}

TEST(Utf8Carry, CarriesIncompleteCharactersAndRefusesInvalidOnes) {
  using O = Utf8Carry::Outcome;
  struct Case {
    // Fed to a single carry one after the other; the expected texts line up with them, except that
    // an invalid chunk has no entry.
    std::vector<std::string> chunks;
    std::vector<std::string> texts;  // one per chunk; "" = nothing sent
    bool invalid_at_end;
  };
  // Some literals are split because a following "c" is a hex digit and would otherwise be read as
  // part of the escape before it.
  const Case cases[] = {
      {{"ab\xe2",
        "\x82\xac"
        "c"},
       {"ab",
        "\xe2\x82\xac"
        "c"},
       false},
      {{"\xe2", "\x82", "\xac"}, {"", "", "\xe2\x82\xac"}, false},
      {{"", "a"}, {"", "a"}, false},
      {{"ok",
        "ab\xff"
        "cd"},
       {"ok"},
       true},
      {{"\xc0\xaf"}, {}, true},          // overlong
      {{"\xed\xa0\x80"}, {}, true},      // surrogate
      {{"\xf4\x90\x80\x80"}, {}, true},  // above U+10FFFF
      {{"\xf0\x9f", "\x98\x80"}, {"", "\xf0\x9f\x98\x80"}, false},
  };
  for (const auto& c : cases) {
    // A new carry for every row, since leftover bytes would become part of the next row's first
    // character.
    Utf8Carry carry;
    std::vector<std::string> got;
    bool invalid = false;
    for (const auto& p : c.chunks) {
      std::string text;
      O o = carry.push(p, text);
      // Stops at the invalid chunk. Its valid beginning, such as the "ab" before 0xff, is not
      // delivered.
      if (o == O::kInvalid) {
        invalid = true;
        break;
      }
      got.push_back(o == O::kText ? text : "");
    }
    EXPECT_EQ(invalid, c.invalid_at_end) << c.chunks.back();
    EXPECT_EQ(got, c.texts) << c.chunks.back();
  }
}

class BridgeStream : public BridgeSend {
 protected:
  // Decodes the text with the same decoder the commands use and expects it to be valid, as value()
  // is taken without a check. The channel belongs to the caller and is used until run() returns.
  Status stream(const std::string& request_json_text, testing::RecordingChannel& channel) {
    auto request = json::decode<ApiRequest>(request_json_text).value();
    return async::test::run(rt_, desktop_api_stream(view_, *http_, app_, request, channel));
  }
};

TEST_F(BridgeStream, HeadDataEndFrames) {
  server_->Get("/api/events", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_header("Set-Cookie", "s=1");
    res.set_chunked_content_provider(
        "text/event-stream", [](size_t offset, httplib::DataSink& sink) {
          // The offset counts the bytes already written. The first call, at offset 0, writes all
          // three pieces and the second one finishes the response.
          if (offset > 0) {
            sink.done();
            return true;
          }
          // A euro sign split after its first byte, then the rest with a pause.
          sink.write("data: \xe2", 7);
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          sink.write("\x82\xac\n", 3);
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          sink.write("tail\xe2\x82", 6);  // ends inside a character: dropped
          return true;
        });
  });
  server_->Get("/api/empty",
               [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  testing::RecordingChannel channel;
  // The record asks for a body and a limit of 1 ms. The server pauses for at least 60 ms, so
  // success shows that a stream ignores the limit, and the empty body checked below shows the same
  // for hasBody.
  auto s = stream(request_json("/api/events", "GET", R"(,"hasBody":true,"timeoutMs":1)"), channel);
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto frames = channel.frames();
  // The number of data frames depends on how the network splits the bytes, so the test requires a
  // minimum and joins the texts before comparing.
  ASSERT_GE(frames.size(), 3u);
  EXPECT_TRUE(frames.front().starts_with(
      R"({"type":"head","status":500,"statusText":"Internal Server Error","headers":[)"))
      << frames.front();
  EXPECT_EQ(frames.front().find("set-cookie"), std::string::npos);
  EXPECT_EQ(frames.back(), R"({"type":"end"})");
  std::string text;
  for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
    auto f = nlohmann::json::parse(frames[i]);
    EXPECT_EQ(f["type"], "data");
    // A chunk that completes no character must not produce a frame with empty text.
    EXPECT_FALSE(f["text"].get<std::string>().empty());
    text += f["text"].get<std::string>();
  }
  // The two bytes of the unfinished last character are missing here, and the stream still ended
  // normally.
  EXPECT_EQ(text, "data: \xe2\x82\xac\ntail");
  EXPECT_EQ(values(seen_at_least(1).at(0), "origin"),
            (std::vector<std::string>{"http://korvel.localhost"}));
  EXPECT_TRUE(seen().at(0).body.empty());
  EXPECT_EQ(view_.cookies().size(), 1u) << "the stream's cookie was stored";

  testing::RecordingChannel empty;
  ASSERT_TRUE(stream(request_json("/api/empty"), empty).ok());
  // Without a body there is no data frame, just head and end.
  ASSERT_EQ(empty.frames().size(), 2u);
  EXPECT_EQ(empty.frames()[1], R"({"type":"end"})");
}

TEST_F(BridgeStream, Failures) {
  server_->Get("/api/binary", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok\xff", "application/octet-stream");
  });
  server_->Get("/api/text", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello", "text/plain");
  });
  testing::RecordingChannel refused;
  auto s = stream(request_json("/admin"), refused);
  EXPECT_EQ(s.error().message(), "API URL is not allowed");
  // The refusal comes before any response exists, so not even a head frame was sent.
  EXPECT_TRUE(refused.frames().empty());

  testing::RecordingChannel binary;
  s = stream(request_json("/api/binary"), binary);
  EXPECT_EQ(s.error().message(), "API stream is not UTF-8");
  ASSERT_EQ(binary.frames().size(), 1u) << "only the head; not even the valid \"ok\"";

  testing::RecordingChannel gone;
  // The channel accepts the head and then fails, so the first data frame is the one that ends the
  // stream.
  gone.closed_after = 1;
  s = stream(request_json("/api/text"), gone);
  EXPECT_EQ(s.error().message(), "stream closed");
  EXPECT_EQ(http_->inflight_count(), 0u);
}

TEST_F(BridgeStream, CancelAndResetBetweenPieces) {
  std::atomic<bool> second{false};
  server_->Get("/api/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("first", 5);
        return true;
      }
      // Holds the second piece until the test has canceled or reset, again with a bound of about
      // ten seconds.
      for (int i = 0; i < 2000 && !second.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      sink.write("second", 6);
      sink.done();
      return true;
    });
  });
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "cancel");
    second = false;
    testing::RecordingChannel channel;
    testing::FakeMainWebView main;
    main.view = &view_;
    auto s = async::test::run(rt_, [&]() -> boost::asio::awaitable<Status> {
      auto request = json::decode<ApiRequest>(request_json("/api/slow")).value();
      auto task = async::spawn(co_await boost::asio::this_coro::executor,
                               desktop_api_stream(view_, *http_, app_, request, channel));
      // Two frames are the head and "first". Waiting for both puts the cancel or reset between two
      // pieces of the body.
      EXPECT_TRUE(co_await async::test::eventually([&] { return channel.frames().size() == 2; }));
      if (reset) {
        EXPECT_TRUE((co_await desktop_clear_web_data(*http_, main)).ok());
      } else {
        desktop_api_cancel(*http_, "r1");
      }
      // Needed for the reset case: the stream compares the generation when a chunk arrives, so it
      // notices the reset once the second piece comes in. A cancel ends the call without more
      // data.
      second = true;
      auto r = co_await task.join();
      co_return r ? std::move(*r) : Status(Err(Error("no result")));
    }());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), reset ? std::string(kSessionChanged) : "API request canceled");
    // No data frame for "second" and no end frame, in either case.
    EXPECT_EQ(channel.frames().size(), 2u) << "head and the first chunk only";
    EXPECT_EQ(http_->inflight_count(), 0u);
  }
}

// Goes through the registered command table instead of calling the functions directly, so it also
// covers how payloads and replies are converted.
TEST_F(BridgeSend, ThroughTheCommandTable) {
  server_->Get("/api/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hi", "text/plain");
  });
  desktop::CommandTable table;
  // The deleter does nothing because the fixture owns the view; the shared pointer just fits the
  // type the shell asks for.
  auto cookies = std::shared_ptr<CookieStore>(&view_, [](CookieStore*) {});
  auto main = std::make_shared<testing::FakeMainWebView>();
  register_http_bridge_commands(table, BridgeShell{http_, app_, cookies, main});
  auto call = [&](desktop::CommandCall c) {
    std::promise<desktop::Reply> done;
    c.caller.page_url = view_.page;
    EXPECT_TRUE(table.dispatch(
        std::move(c), [&](auto reply) { done.set_value(std::move(reply)); }, rt_.get_executor()));
    // Blocks the test thread while the command runs on the runtime's own threads, which fulfil the
    // promise through the callback.
    return done.get_future().get();
  };
  desktop::CommandCall request;
  request.name = "desktop_api_request";
  request.payload = desktop::BytesPayload{encode_frame(request_json("/api/hello"))};
  auto answer = call(request);
  ASSERT_TRUE(std::holds_alternative<desktop::ReplyJson>(answer)) << std::get<std::string>(answer);
  const auto& json_answer = std::get<desktop::ReplyJson>(answer);
  // The response frame travels as binary data, so its bytes arrive without being turned into text.
  ASSERT_TRUE(json_answer.is_binary());
  std::string bytes(json_answer.get_binary().begin(), json_answer.get_binary().end());
  EXPECT_TRUE(bytes.ends_with("hi"));

  desktop::CommandCall other = request;
  // The page address is the right one and the label alone is wrong, which is enough for a refusal.
  other.caller.webview_label = "second";
  auto refused = call(other);
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_EQ(std::get<std::string>(refused), "native API requests require the app UI");

  desktop::CommandCall cancel;
  cancel.name = "desktop_api_cancel";
  cancel.payload = nlohmann::json{{"id", "nobody"}};
  // Canceling an id that nobody registered is answered with null and not with an error, so a
  // cancel that comes too late does no harm.
  auto cancelled = call(cancel);
  ASSERT_TRUE(std::holds_alternative<desktop::ReplyJson>(cancelled));
  EXPECT_TRUE(std::get<desktop::ReplyJson>(cancelled).is_null());
}

// The page of a stream: it takes `taken` frames (their texts recorded as
// they arrive), then reports the channel gone, as a page that navigated away.
class LeavingPage : public desktop::PageSink {
 public:
  explicit LeavingPage(int taken) : taken_(taken) {}
  void deliver_event(std::string_view, std::string) override {}
  void deliver_channel(std::uint64_t, std::string message,
                       std::function<void()> on_closed) override {
    // The lock is still held when on_closed is called, so that callback must not come back into
    // this page; the mutex is not recursive.
    std::lock_guard lock(m_);
    if (static_cast<int>(frames_.size()) >= taken_) {
      if (on_closed) on_closed();
      return;
    }
    frames_.push_back(std::move(message));
  }
  std::vector<std::string> frames() {
    std::lock_guard lock(m_);
    return frames_;
  }

 private:
  int taken_;
  std::mutex m_;
  std::vector<std::string> frames_;
};

// Nobody cancels by id here: the page refusing a frame has to be enough to end the stream.
TEST_F(BridgeSend, AStreamWhosePageIsGoneIsCancelled) {
  std::atomic<bool> release{false}, sent_second{false};
  server_->Get("/api/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("first", 5);
        return true;
      }
      // Waits up to 4000 times 5 ms, about twenty seconds, so the answer can arrive well before
      // the second piece is sent.
      for (int i = 0; i < 4000 && !release.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      sent_second = true;
      sink.write("second", 6);
      sink.done();
      return true;
    });
  });
  desktop::CommandTable table;
  auto cookies = std::shared_ptr<CookieStore>(&view_, [](CookieStore*) {});
  register_http_bridge_commands(
      table, BridgeShell{http_, app_, cookies, std::make_shared<testing::FakeMainWebView>()});
  // Takes one frame, the head; the data frame for "first" is then met with the closed report.
  auto page = std::make_shared<LeavingPage>(1);
  desktop::CommandCall c;
  c.name = "desktop_api_stream";
  c.payload = nlohmann::json{{"request", nlohmann::json::parse(request_json("/api/slow"))},
                             {"channel", "__CHANNEL__:1"}};
  c.caller.page_url = view_.page;
  c.page = page;
  std::promise<desktop::Reply> done;
  ASSERT_TRUE(table.dispatch(
      std::move(c), [&](auto reply) { done.set_value(std::move(reply)); }, rt_.get_executor()));
  // Returns while the server is still waiting, which can happen only if the closed channel ended
  // the command.
  auto answer = done.get_future().get();
  // The answer came while the server still held its second piece back.
  EXPECT_FALSE(sent_second.load());
  // Lets the handler leave its loop, so that stopping the server does not have to wait for the
  // bound to run out.
  release = true;
  ASSERT_TRUE(std::holds_alternative<std::string>(answer));
  // The canceled stream must leave no entry behind in the registry.
  EXPECT_EQ(http_->inflight_count(), 0u);
  // The page took the head frame as its own text, members in their order.
  ASSERT_EQ(page->frames().size(), 1u);
  EXPECT_TRUE(page->frames()[0].starts_with(R"({"type":"head","status":200,)"))
      << page->frames()[0];
}

}  // namespace
}  // namespace korvel::http_bridge
