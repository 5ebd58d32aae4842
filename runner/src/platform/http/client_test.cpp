#include "platform/http/client.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <iphlpapi.h>
#else
#include <netdb.h>
#endif

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>

#include "platform/http/engine.h"
#include "platform/http/test_support.h"
#include "testing/support/env.h"
#include "testing/support/temp_dir.h"
#include "testing/support/windows_skip.h"

namespace korvel::platform::http {
namespace client_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::HttpServer;
using testing::Loop;
using testing::RawServer;

// Waits (bounded) for something another thread brings about.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

std::string header_or_dash(const httplib::Request& req, const char* name) {
  return req.has_header(name) ? req.get_header_value(name) : "-";
}

// What the echo endpoints saw, one "key=value" line per item.
std::string describe(const httplib::Request& req) {
  std::string out = "method=" + req.method + "\n";
  for (const char* h : {"Authorization", "X-Api-Key", "Cookie", "X-Trace", "Content-Type"}) {
    out += std::string(h) + "=" + header_or_dash(req, h) + "\n";
  }
  out += "body=" + req.body;
  return out;
}

class ClientTest : public ::testing::Test {
 protected:
  Client make_client(ClientOptions options = {}) {
    auto c = Client::create(loop.executor(), std::move(options));
    if (!c.ok()) throw std::runtime_error(c.error().message());
    return std::move(*c);
  }
  HttpResult<Response> send(Request r) { return loop.run(client.send(std::move(r))); }

  Loop loop;
  Client client = make_client();
};

TEST_F(ClientTest, FailuresAreClassified) {
  RawServer stall(RawServer::Behaviour::Stall);
  RawServer reset(RawServer::Behaviour::Reset);
  RawServer closer(RawServer::Behaviour::Close);
  std::string refused = "http://127.0.0.1:" + std::to_string(testing::refused_port()) + "/";
  struct Case {
    const char* name;
    Request request;
    FailureKind kind;
  } cases[] = {
      {"refused connection", Request::get(refused), FailureKind::Connect},
      {"stalled reply, whole time-out", Request::get(stall.url("/")).with_timeout(300ms),
       FailureKind::Timeout},
      {"stalled reply, idle time-out", Request::get(stall.url("/")).with_idle_timeout(1s),
       FailureKind::Timeout},
      {"reset after the request", Request::get(reset.url("/")), FailureKind::Network},
      {"closed without a reply", Request::get(closer.url("/")), FailureKind::Network},
  };
  for (Case& c : cases) {
    auto r = send(c.request);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.failure().kind, c.kind) << c.name << ": " << r.failure().message;
    EXPECT_FALSE(r.failure().message.empty()) << c.name;
  }
  EXPECT_EQ(client.in_flight(), 0u);
}

TEST_F(ClientTest, TlsPeersAreVerified) {
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
  GTEST_SKIP() << korvel::testing::windows_gap::kTlsServer;
#else
  // A self-signed certificate is not in the system store: the handshake fails,
  // and that is a failure to connect.
  korvel::testing::TempDir dir;
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + key +
      " -out " + cert + " >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "no openssl program to make a certificate";
  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hi", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  auto r = send(Request::get("https://127.0.0.1:" + std::to_string(port) + "/"));
  server.stop();
  serving.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().kind, FailureKind::Connect) << r.failure().message;
#endif
}

// Answers the first request on each connection and keeps the connection open;
// a further request on it is read and the connection closed unanswered: a
// pooled connection found dead only after the request went out.
class DeadOnReuseServer {
 public:
  DeadOnReuseServer() {
    listener_ = testing::bound_loopback_socket(SOCK_STREAM, port_);
    if (listener_ == testing::kNoSocket || ::listen(listener_, 16) != 0) {
      throw std::runtime_error("cannot start the dead-on-reuse server");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~DeadOnReuseServer() {
    stop_.notify();
    thread_.join();
    testing::close_socket(listener_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Requests whose head named `path`, on any connection, answered or not.
  int arrivals(const std::string& path) {
    std::lock_guard lock(m_);
    return static_cast<int>(std::count(seen_.begin(), seen_.end(), path));
  }

 private:
  struct Conn {
    socket_t fd;
    std::string buffer;
    bool answered_one = false;
  };

  void serve() {
    std::vector<Conn> conns;
    while (true) {
      std::vector<testing::PollEntry> fds = {stop_.entry(), {}};
      fds[1].fd = listener_;
      fds[1].events = POLLIN;
      for (const Conn& c : conns) {
        testing::PollEntry e{};
        e.fd = c.fd;
        e.events = POLLIN;
        fds.push_back(e);
      }
      if (testing::poll_sockets(fds.data(), fds.size(), 10000) <= 0 || (fds[0].revents & POLLIN))
        break;
      if (fds[1].revents & POLLIN) {
        socket_t fd = testing::accept_socket(listener_);
        if (fd != testing::kNoSocket) conns.push_back(Conn{fd, {}, false});
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        Conn& c = conns[i - 2];
        char buf[4096];
        long n = testing::socket_read(c.fd, buf, sizeof buf);
        if (n <= 0) {
          testing::close_socket(c.fd);
          c.fd = testing::kNoSocket;
          continue;
        }
        c.buffer.append(buf, static_cast<std::size_t>(n));
        while (take_request(c)) {
          if (c.answered_one) {
            testing::close_socket(c.fd);
            c.fd = testing::kNoSocket;
            break;
          }
          static constexpr std::string_view kReply =
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok";
          (void)testing::socket_send(c.fd, kReply.data(), kReply.size());
          c.answered_one = true;
        }
      }
      std::erase_if(conns, [](const Conn& c) { return c.fd == testing::kNoSocket; });
    }
    for (const Conn& c : conns) testing::close_socket(c.fd);
  }

  // Removes one whole request (head and Content-Length body) from the buffer.
  bool take_request(Conn& c) {
    auto end = c.buffer.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = c.buffer.substr(0, end);
    std::size_t body = 0;
    auto cl = head.find("Content-Length: ");
    if (cl != std::string::npos) body = std::stoul(head.substr(cl + 16));
    if (c.buffer.size() < end + 4 + body) return false;
    auto sp = head.find(' ');
    std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    {
      std::lock_guard lock(m_);
      seen_.push_back(path);
    }
    c.buffer.erase(0, end + 4 + body);
    return true;
  }

  socket_t listener_ = testing::kNoSocket;
  testing::StopSignal stop_;
  int port_ = 0;
  std::mutex m_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

// Answers each request with the same bytes, then closes the connection: a
// reply cut off wherever the bytes end.
class RawReplyServer {
 public:
  explicit RawReplyServer(std::string reply) : reply_(std::move(reply)) {
    listener_ = testing::bound_loopback_socket(SOCK_STREAM, port_);
    if (listener_ == testing::kNoSocket || ::listen(listener_, 16) != 0) {
      throw std::runtime_error("cannot start the raw reply server");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~RawReplyServer() {
    stop_.notify();
    thread_.join();
    testing::close_socket(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void serve() {
    while (true) {
      std::vector<testing::PollEntry> fds = {stop_.entry(), {}};
      fds[1].fd = listener_;
      fds[1].events = POLLIN;
      if (testing::poll_sockets(fds.data(), fds.size(), 10000) <= 0 || (fds[0].revents & POLLIN))
        return;
      socket_t fd = testing::accept_socket(listener_);
      if (fd == testing::kNoSocket) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        long n = testing::socket_read(fd, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      (void)testing::socket_send(fd, reply_.data(), reply_.size());
      testing::close_socket(fd);
    }
  }

  std::string reply_;
  socket_t listener_ = testing::kNoSocket;
  testing::StopSignal stop_;
  int port_ = 0;
  std::thread thread_;
};

// A failure after the head keeps the head's status, so that a reader of a
// success's body can tell a body that did not arrive from a request that got
// no answer, however soon curl noticed; one before any head has none.
TEST_F(ClientTest, AFailureAfterTheHeadCarriesItsStatus) {
  struct Case {
    std::string reply;
    std::uint16_t head_status;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 200},
      {"HTTP/1.1 201 Created\r\nContent-Length: 10\r\n\r\n", 201},
      {"HTTP/1.1 500 Oops\r\nContent-Length: 10\r\n\r\nabc", 500},
      {"HTTP/1.1 200 OK\r\nContent-", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    RawReplyServer server(c.reply);
    auto whole = send(Request::get(server.url()));
    ASSERT_FALSE(whole.ok());
    EXPECT_EQ(whole.failure().kind, FailureKind::Network) << whole.failure().message;
    EXPECT_EQ(whole.failure().head_status, c.head_status) << whole.failure().message;
    auto read_streamed = [&]() -> asio::awaitable<HttpResult<std::string>> {
      auto exchange = co_await client.open(Request::get(server.url()));
      if (!exchange) co_return exchange.failure();
      co_return co_await exchange->read_all();
    };
    auto streamed = loop.run(read_streamed());
    ASSERT_FALSE(streamed.ok());
    EXPECT_EQ(streamed.failure().head_status, c.head_status) << streamed.failure().message;
  }
}

// A proxy that wants Windows sign-in refuses the tunnel with 407: the
// failure says which sign-in it wants, and that nothing signs in for the
// user. A proxy that wants a password keeps curl's own words.
TEST_F(ClientTest, AProxyThatWantsWindowsSignInSaysSo) {
  struct Case {
    const char* offers;
    const char* says;
  };
  const Case cases[] = {
      // Wine has no NTLM package, so curl there cannot name the scheme.
      {"Proxy-Authenticate: NTLM\r\n", "the proxy asks for "},
      {"Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM\r\n",
       "the proxy asks for Windows sign-in (Negotiate)"},
      {"Proxy-Authenticate: Basic realm=\"corp\"\r\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offers);
    RawReplyServer proxy(std::string("HTTP/1.1 407 Proxy Authentication Required\r\n") + c.offers +
                         "Content-Length: 0\r\n\r\n");
    korvel::testing::set_env("HTTPS_PROXY", proxy.url());
    auto sent = send(Request::get("https://cloud.invalid/"));
    korvel::testing::unset_env("HTTPS_PROXY");
    ASSERT_FALSE(sent.ok());
    const std::string& message = sent.failure().message;
    if (c.says) {
      EXPECT_TRUE(message.starts_with(c.says)) << message;
      EXPECT_NE(message.find("which korvel does not do"), std::string::npos) << message;
    } else {
      EXPECT_EQ(message.find("the proxy asks for"), std::string::npos) << message;
    }
  }
}

// Reply headers beyond what curl takes (a line of 100 KiB, or 300 KiB in all)
// fail the request with a text that says so, not curl's "Out of memory".
TEST_F(ClientTest, ReplyHeadersTooLargeAreSaidToBe) {
  const std::string one_line = "X-Big: " + std::string(300 * 1024, 'a') + "\r\n";
  std::string many_lines;
  for (int i = 0; i < 400; ++i)
    many_lines += "X-Many-" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
  for (const std::string& headers : {one_line, many_lines}) {
    RawReplyServer server("HTTP/1.1 200 OK\r\n" + headers + "Content-Length: 2\r\n\r\nok");
    auto r = send(Request::get(server.url()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure().kind, FailureKind::Network);
    EXPECT_EQ(r.failure().message,
              "the server's reply headers are too large (over 100 KiB in one line or 300 KiB in "
              "all)");
  }
}

// curl re-sends a request whose reused connection died before any reply; a
// request on a fresh connection reaches the server once.
TEST_F(ClientTest, FreshConnectionRequestsAreNeverSentTwice) {
  struct Case {
    bool fresh;
    int arrivals;
  } cases[] = {{false, 2}, {true, 1}};
  for (const Case& c : cases) {
    DeadOnReuseServer server;
    auto warm = send(Request::get(server.url("/warm")));
    ASSERT_TRUE(warm.ok()) << warm.failure().message;  // leaves a pooled connection
    Request post("POST", server.url("/once"));
    post.with_body("{}");
    if (c.fresh) post.with_fresh_connection();
    auto r = send(std::move(post));
    EXPECT_EQ(server.arrivals("/once"), c.arrivals) << "fresh=" << c.fresh;
    ASSERT_TRUE(r.ok()) << r.failure().message;
    EXPECT_EQ(r->body, "ok");
  }
}

TEST_F(ClientTest, RequestAndResponseTravelWhole) {
  HttpServer server;
  auto handler = [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Multi", "1");
    res.set_header("X-Other", "o");
    res.set_header("X-Multi", "2");
    std::string seen = describe(req) + "\nua=" + header_or_dash(req, "User-Agent");
    res.set_content(req.method == "HEAD" ? "" : seen, "text/plain");
  };
  server->Post("/echo", handler);
  server->Patch("/echo", handler);
  server->Delete("/echo", handler);
  server->Get("/echo", handler);
  server.start();
  client = make_client({.user_agent = "korvel-test/1"});

  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string want_body;
  } cases[] = {
      {"POST", "hello",
       "method=POST\nAuthorization=-\nX-Api-Key=-\nCookie=-\nX-Trace=abc\nContent-Type=-\n"
       "body=hello\nua=korvel-test/1"},
      {"POST", std::nullopt,
       "method=POST\nAuthorization=-\nX-Api-Key=-\nCookie=-\nX-Trace=abc\nContent-Type=-\n"
       "body=\nua=korvel-test/1"},
      {"PATCH", "{\"a\":1}",
       "method=PATCH\nAuthorization=-\nX-Api-Key=-\nCookie=-\nX-Trace=abc\nContent-Type=-\n"
       "body={\"a\":1}\nua=korvel-test/1"},
      {"DELETE", std::nullopt,
       "method=DELETE\nAuthorization=-\nX-Api-Key=-\nCookie=-\nX-Trace=abc\nContent-Type=-\n"
       "body=\nua=korvel-test/1"},
      {"HEAD", std::nullopt, ""},
  };
  for (Case& c : cases) {
    Request req(c.method, server.url("/echo"));
    req.body = c.body;
    req.header("X-Trace", "abc");
    auto r = send(req);
    ASSERT_TRUE(r.ok()) << c.method << ": " << r.failure().message;
    EXPECT_EQ(r->status(), 201) << c.method;
    EXPECT_EQ(r->body, c.want_body) << c.method;
    EXPECT_EQ(r->head.find_all("x-multi"), (std::vector<std::string_view>{"1", "2"})) << c.method;
    ASSERT_NE(r->head.find("X-OTHER"), nullptr);
    EXPECT_EQ(r->head.url, server.url("/echo"));
  }

  // Headers on the wire: an empty value is still sent, curl adds no form type
  // or Expect of its own.
  RawServer raw(RawServer::Behaviour::Close);
  (void)send(
      Request("POST", raw.url("/raw")).header("X-Empty", "").with_body(std::string(2 << 20, 'b')));
  std::string head = raw.last_request();
  EXPECT_NE(head.find("\r\nX-Empty:\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
  EXPECT_EQ(head.find("Expect"), std::string::npos) << head;

  // A request's own User-Agent wins over the client's.
  auto own = send(Request::get(server.url("/echo")).header("User-Agent", "mine"));
  ASSERT_TRUE(own.ok());
  EXPECT_NE(own->body.find("ua=mine"), std::string::npos) << own->body;
}

// The echo's description of a request that carried no Authorization, X-Api-Key
// or Cookie.
std::string seen(const std::string& method, const std::string& trace, const std::string& type,
                 const std::string& body) {
  return "method=" + method + "\nAuthorization=-\nX-Api-Key=-\nCookie=-\nX-Trace=" + trace +
         "\nContent-Type=" + type + "\nbody=" + body;
}

// Requests one after the other take the same easy handle, which keeps the
// options the last one set where the next sets the same: whatever one request
// set must not reach the next one, whether the next sets fewer options, other
// ones, or the same ones with other values.
TEST_F(ClientTest, NothingOneRequestSetsReachesTheNextOnItsHandle) {
  HttpServer server;
  const std::string big(8192, 'x');
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method == "HEAD" ? "" : describe(req), "text/plain");
  };
  server->Get("/echo", echo);
  server->Post("/echo", echo);
  server->Put("/echo", echo);
  server->Delete("/echo", echo);
  server->Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "text/plain");
  });
  server->Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(600ms);
    res.set_content("slow", "text/plain");
  });
  server->set_keep_alive_timeout(30);
  server.start();
  // Connections to this one are opened by the steps that name a port alone.
  HttpServer ports;
  ports->Get("/port", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.remote_port), "text/plain");
  });
  ports->set_keep_alive_timeout(30);
  ports->set_keep_alive_max_count(100);  // the library's own is five requests a connection
  ports.start();

  // Pooled: on a connection opened before; New: on one of its own.
  enum class Port { Ignore, Pooled, New };
  struct Step {
    const char* what;
    std::string method;
    std::string path;  // "/port" is on `ports`
    std::optional<std::string> body = std::nullopt;
    std::vector<Header> headers = {};
    std::optional<std::chrono::milliseconds> timeout = std::nullopt;
    std::optional<std::size_t> max_body = std::nullopt;
    bool fresh = false;
    // What comes back: this body, or this failure, or a port as `port` says.
    std::string want = "";
    std::optional<FailureKind> fails = std::nullopt;
    Port port = Port::Ignore;
  };
  const Step steps[] = {
      {.what = "a POST with headers",
       .method = "POST",
       .path = "/echo",
       .body = "first",
       .headers = {{"X-Trace", "a"}, {"Content-Type", "application/json"}},
       .want = seen("POST", "a", "application/json", "first")},
      {.what = "a POST with another body and no headers",
       .method = "POST",
       .path = "/echo",
       .body = "second, longer",
       .want = seen("POST", "-", "-", "second, longer")},
      {.what = "a GET after POSTs",
       .method = "GET",
       .path = "/echo",
       .want = seen("GET", "-", "-", "")},
      {.what = "a GET with a header",
       .method = "GET",
       .path = "/echo",
       .headers = {{"X-Trace", "b"}},
       .want = seen("GET", "b", "-", "")},
      {.what = "the same header with another value",
       .method = "GET",
       .path = "/echo",
       .headers = {{"X-Trace", "c"}},
       .want = seen("GET", "c", "-", "")},
      {.what = "a HEAD", .method = "HEAD", .path = "/echo", .want = ""},
      {.what = "a GET after a HEAD still reads its body",
       .method = "GET",
       .path = "/echo",
       .want = seen("GET", "-", "-", "")},
      {.what = "a PUT",
       .method = "PUT",
       .path = "/echo",
       .body = "put",
       .want = seen("PUT", "-", "-", "put")},
      {.what = "a DELETE without a body",
       .method = "DELETE",
       .path = "/echo",
       .want = seen("DELETE", "-", "-", "")},
      {.what = "a GET after other methods",
       .method = "GET",
       .path = "/echo",
       .want = seen("GET", "-", "-", "")},
      {.what = "a POST without a body",
       .method = "POST",
       .path = "/echo",
       .want = seen("POST", "-", "-", "")},
      {.what = "a small body under a small cap",
       .method = "GET",
       .path = "/echo",
       .max_body = 4096,
       .want = seen("GET", "-", "-", "")},
      {.what = "a larger body without that cap", .method = "GET", .path = "/big", .want = big},
      {.what = "a pooled connection", .method = "GET", .path = "/port", .port = Port::Pooled},
      {.what = "a fresh connection",
       .method = "GET",
       .path = "/port",
       .fresh = true,
       .port = Port::New},
      {.what = "pooled again", .method = "GET", .path = "/port", .port = Port::Pooled},
      {.what = "a long time limit",
       .method = "GET",
       .path = "/echo",
       .timeout = 5s,
       .want = seen("GET", "-", "-", "")},
      {.what = "a short one, too short for the reply",
       .method = "GET",
       .path = "/slow",
       .timeout = 200ms,
       .fails = FailureKind::Timeout},
      {.what = "a long one again", .method = "GET", .path = "/slow", .timeout = 5s, .want = "slow"},
  };
  std::set<std::string> opened;  // the ports of the connections to `ports`
  {
    auto first = send(Request::get(ports.url("/port")));
    ASSERT_TRUE(first.ok()) << first.failure().message;
    opened.insert(first->body);
  }
  // Twice: the second time every step follows a handle that has seen them all.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Step& s : steps) {
      SCOPED_TRACE(::testing::Message() << "pass " << pass << ": " << s.what);
      Request req(s.method, (s.path == "/port" ? ports : server).url(s.path));
      req.body = s.body;
      req.headers = s.headers;
      req.timeout = s.timeout;
      req.max_body_bytes = s.max_body;
      req.fresh_connection = s.fresh;
      auto r = send(req);
      if (s.fails) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.failure().kind, *s.fails) << r.failure().message;
        continue;
      }
      ASSERT_TRUE(r.ok()) << r.failure().message;
      EXPECT_EQ(r->status(), 200);
      switch (s.port) {
        case Port::Ignore:
          EXPECT_EQ(r->body, s.want);
          break;
        case Port::Pooled:
          EXPECT_EQ(opened.count(r->body), 1u) << "the request should have reused a connection";
          break;
        case Port::New:
          EXPECT_EQ(opened.count(r->body), 0u) << "the request should have opened a connection";
          break;
      }
      if (s.port != Port::Ignore) opened.insert(r->body);
    }
  }
  EXPECT_EQ(client.spare_handles(), 1u) << "one handle served every request";
  client = make_client();  // closes the pooled connection before the server stops
}

// A name of this machine that the system resolver maps to 127.0.0.1 (curl
// answers "localhost" itself; other names go through its resolver thread).
std::optional<std::string> resolvable_loopback_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return std::nullopt;
  bool loopback = true;
  for (addrinfo* a = found; a; a = a->ai_next) {
    auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
    if (ntohl(in->sin_addr.s_addr) != INADDR_LOOPBACK) loopback = false;
  }
  ::freeaddrinfo(found);
  if (!loopback) return std::nullopt;
  return std::string(name);
}

TEST_F(ClientTest, HostNamesAreResolved) {
  auto name = resolvable_loopback_name();
  if (!name) GTEST_SKIP() << "this machine's name does not resolve to 127.0.0.1 only";
  HttpServer server;
  server->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("named", "text/plain");
  });
  server.start();
  auto r = send(Request::get("http://" + *name + ":" + std::to_string(server.port()) + "/"));
  ASSERT_TRUE(r.ok()) << r.failure().message;
  EXPECT_EQ(r->body, "named");
}

// Serves GET /port with the client's port, keeping idle connections 30 s.
void serve_ports(HttpServer& server) {
  server->Get("/port", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.remote_port), "text/plain");
  });
  server->set_keep_alive_timeout(30);
  server.start();
}

// Whether this process has an established TCP connection from local port `port`.
#ifdef _WIN32
// The system's table of IPv4 connections (the test's are all to 127.0.0.1); a
// local port of a client connection is this process's.
bool established_from(int port) {
  ULONG size = 0;
  std::vector<char> buffer;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  while (rc == ERROR_INSUFFICIENT_BUFFER) {
    buffer.resize(size + 1);
    rc = ::GetTcpTable(reinterpret_cast<MIB_TCPTABLE*>(buffer.data()), &size, FALSE);
  }
  if (rc != NO_ERROR) throw std::runtime_error("GetTcpTable failed: " + std::to_string(rc));
  const auto* table = reinterpret_cast<const MIB_TCPTABLE*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW& row = table->table[i];
    if (row.dwState == MIB_TCP_STATE_ESTAB && ntohs(static_cast<u_short>(row.dwLocalPort)) == port)
      return true;
  }
  return false;
}
#else
bool established_from(int port) {
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const std::size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != "01") continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) return true;
    }
  }
  return false;
}
#endif

// A connection made for one request is closed once it has answered: pooled,
// it would sit idle until the server dropped it, and stay open on this side.
TEST_F(ClientTest, AFreshConnectionIsClosedAfterItsRequest) {
  HttpServer server;
  serve_ports(server);
  struct Case {
    bool fresh;
    bool open_after;
  } cases[] = {{false, true}, {true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fresh ? "fresh" : "pooled");
    Request req = Request::get(server.url("/port"));
    if (c.fresh) req.with_fresh_connection();
    auto r = send(std::move(req));
    ASSERT_TRUE(r.ok()) << r.failure().message;
    const int port = std::stoi(r->body);
    if (c.open_after) {
      EXPECT_TRUE(established_from(port));
    } else {
      // On Windows the engine's watch holds a duplicate of the socket, which
      // the polling thread closes once its select() has let go of it: the
      // connection ends then, a moment after the answer is handed over.
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (established_from(port) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
      EXPECT_FALSE(established_from(port));
    }
  }
  client = make_client();  // closes the pooled connection before the server stops
}

TEST_F(ClientTest, ConnectionsAreReusedUntilTheyAgeOut) {
  HttpServer server;
  serve_ports(server);
  client = make_client({.max_connection_age = 1s});
  auto first = send(Request::get(server.url("/port")));
  auto second = send(Request::get(server.url("/port")));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->body, second->body) << "the second request should reuse the connection";

  std::this_thread::sleep_for(2100ms);  // past the idle age, well within the server's keep-alive
  auto third = send(Request::get(server.url("/port")));
  ASSERT_TRUE(third.ok());
  EXPECT_NE(third->body, second->body) << "an aged connection should not be reused";
  client = make_client();  // closes the pooled connection before the server stops
}

TEST_F(ClientTest, ManyConcurrentLongPollsOnOneClient) {
  constexpr int kPolls = 200;
  HttpServer server(kPolls + 8);
  std::atomic<int> arrived{0};
  testing::Gate all_in;
  // Every poll is held until all of them are in: they can only complete if the
  // client really has all of them in flight at once. Nothing but the test lets
  // them go early: how long 200 connections take to open is the machine's, so
  // the requests' own time-out (within the test runner's limit) is the bound,
  // and a client that cannot hold them all shows as requests that time out.
  // The handlers hold no shared lock: 200 threads woken at once, each to take
  // one mutex again, lost a wake-up under wine on two busy cores (the threads
  // waited on a mutex nobody held), so the polls never all arrived.
  server->Get("/poll", [&](const httplib::Request& req, httplib::Response& res) {
    if (++arrived == kPolls) all_in.open();
    all_in.wait();
    res.set_content(arrived >= kPolls ? req.get_param_value("id") : "let go", "text/plain");
  });
  // A connection's first request is waited for as long as an idle one's next:
  // the server's default second dropped, unanswered, the connections whose
  // request the client (200 of them to open) wrote more than a second after
  // the connect, as under wine on two busy cores.
  server->set_keep_alive_timeout(300);
  server.start();
  // Before the server stops (its destructor waits for its handlers, and for
  // each idle connection until the client closes it), whatever way the test
  // ends.
  struct Release {
    testing::Gate& gate;
    std::function<void()> close_connections;
    ~Release() {
      gate.open();
      close_connections();
    }
  } release{all_in, [this] { client = make_client(); }};

  std::vector<std::future<HttpResult<Response>>> polls;
  for (int i = 0; i < kPolls; ++i) {
    auto req = Request::get(server.url("/poll?id=" + std::to_string(i))).with_timeout(240s);
    polls.push_back(asio::co_spawn(asio::make_strand(loop.context()), client.send(std::move(req)),
                                   asio::use_future));
  }
  // Every poll's outcome: a client that loses some shows those apart from the
  // held ones they left waiting.
  std::map<std::string, int> failures;
  for (int i = 0; i < kPolls; ++i) {
    auto r = polls[i].get();
    if (!r.ok()) {
      ++failures[r.failure().message.substr(0, r.failure().message.find(" after "))];
      continue;
    }
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(r->body, std::to_string(i));
  }
  std::string seen;
  for (const auto& [message, n] : failures) seen += "\n  " + std::to_string(n) + " × " + message;
  EXPECT_TRUE(failures.empty()) << arrived.load() << " of " << kPolls << " polls arrived;" << seen;
  EXPECT_EQ(client.in_flight(), 0u);
}

// A burst leaves as many spare easy handles as it had requests at once. Those
// no request takes during a whole window are freed; the one that requests sent
// one at a time keep taking stays.
TEST_F(ClientTest, SpareHandlesABurstLeftGoOnceAWindowPassesWithoutThem) {
  constexpr int kBurst = 6;
  HttpServer server(kBurst + 4);
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  // Held until all of them are in, so all are in flight at once.
  server->Get("/burst", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lock, 30s, [&] { return arrived >= kBurst; });
    res.set_content("ok", "text/plain");
  });
  server->Get("/one", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server.start();
  struct RestoreWindow {
    ~RestoreWindow() { detail::set_spare_handle_window(30s); }
  } restore;

  std::vector<std::future<HttpResult<Response>>> burst;
  for (int i = 0; i < kBurst; ++i) {
    auto req = Request::get(server.url("/burst")).with_timeout(60s);
    burst.push_back(asio::co_spawn(asio::make_strand(loop.context()), client.send(std::move(req)),
                                   asio::use_future));
  }
  for (auto& f : burst) {
    auto r = f.get();
    ASSERT_TRUE(r.ok()) << r.failure().message;
  }
  EXPECT_TRUE(eventually([&] { return client.spare_handles() == kBurst; }))
      << client.spare_handles();

  detail::set_spare_handle_window(50ms);
  EXPECT_TRUE(eventually([&] {
    auto r = send(Request::get(server.url("/one")));
    return r.ok() && client.spare_handles() == 1;
  })) << client.spare_handles()
      << " spare handles stayed";
}

TEST_F(ClientTest, CancellingFreesTheTransfer) {
  HttpServer server;
  std::atomic<int> gone{0};
  // One piece, a pause, then a byte every 20 ms until the client has hung up.
  server->Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      if (!sink.write("first", 5)) return false;
      std::this_thread::sleep_for(300ms);
      for (int i = 0; i < 500; ++i) {
        if (!sink.write("x", 1)) {
          ++gone;
          return false;
        }
        std::this_thread::sleep_for(20ms);
      }
      return false;
    });
  });
  server.start();
  RawServer stall(RawServer::Behaviour::Stall);

  enum class How { CancelWaitForHead, CancelWaitForPiece, DropMidBody };
  for (How how : {How::CancelWaitForHead, How::CancelWaitForPiece, How::DropMidBody}) {
    int gone_before = gone.load();
    auto outcome = loop.run([&]() -> asio::awaitable<std::string> {
      if (how == How::CancelWaitForHead) {
        auto r = co_await (client.send(Request::get(stall.url("/"))) || sleep(100ms));
        co_return r.index() == 1 ? "cancelled" : "finished";
      }
      auto ex = co_await client.open(Request::get(server.url("/stream")));
      if (!ex.ok()) co_return ex.failure().message;
      auto first = co_await ex->next();
      if (!first.ok() || !*first) co_return "no first piece";
      if (how == How::DropMidBody) co_return "dropped";
      auto r = co_await (ex->next() || sleep(100ms));
      if (r.index() != 1) co_return "finished";
      // The cancelled wait left the exchange failed.
      auto after = co_await ex->next();
      co_return !after.ok() && after.failure().kind == FailureKind::Cancelled ? "cancelled"
                                                                              : "still running";
    }());
    EXPECT_TRUE(outcome == "cancelled" || outcome == "dropped") << outcome;
    EXPECT_TRUE(eventually([&] { return client.in_flight() == 0; })) << outcome;
    if (how != How::CancelWaitForHead) {
      EXPECT_TRUE(eventually([&] { return gone.load() > gone_before; }))
          << "the server should see the connection close";
    }
  }
}

class RedirectTest : public ClientTest {
 protected:
  void SetUp() override {
    for (HttpServer* s : {&a, &b}) {
      (*s)->Get("/echo", echo);
      (*s)->Post("/echo", echo);
      (*s)->Put("/echo", echo);
    }
    auto to = [](std::function<std::string()> target) {
      return [target](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.get_param_value("code"));
        res.set_header("Location", target());
      };
    };
    for (const char* path : {"/to-other", "/to-same", "/to-localhost"}) {
      std::function<std::string()> target;
      if (std::string_view(path) == "/to-other") target = [this] { return b.url("/echo"); };
      if (std::string_view(path) == "/to-same") target = [] { return std::string("/echo"); };
      if (std::string_view(path) == "/to-localhost") {
        target = [this] { return "http://localhost:" + std::to_string(a.port()) + "/echo"; };
      }
      a->Get(path, to(target));
      a->Post(path, to(target));
      a->Put(path, to(target));
      a->Patch(path, to(target));
    }
    a->Get("/loop", [this](const httplib::Request&, httplib::Response& res) {
      ++loops;
      res.status = 302;
      res.set_header("Location", "/loop");
    });
    a->Get("/bad", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", req.get_param_value("to"));
    });
    a->Post("/to-b-count", [this](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.get_param_value("code"));
      res.set_header("Location", b.url("/count"));
    });
    b->Post("/count", [this](const httplib::Request&, httplib::Response& res) {
      ++seen_by_b;
      res.set_content("got it", "text/plain");
    });
    a.start();
    b.start();
    client = make_client({.max_redirects = 10});
  }

  static void echo(const httplib::Request& req, httplib::Response& res) {
    res.set_content(describe(req), "text/plain");
  }

  Request with_credentials(std::string method, std::string url) {
    Request r(std::move(method), std::move(url));
    r.body = "{}";
    r.header("Authorization", "Bearer secret")
        .header("X-Api-Key", "key")
        .header("Cookie", "s=1")
        .header("X-Trace", "t");
    if (r.method == "GET") {
      r.body.reset();
    } else {
      r.header("Content-Type", "application/json");
    }
    return r;
  }

  HttpServer a, b;
  std::atomic<int> loops{0};
  std::atomic<int> seen_by_b{0};
};

TEST_F(RedirectTest, CredentialsStayWithTheirOrigin) {
  const std::string kept = "Authorization=Bearer secret\nX-Api-Key=key\nCookie=s=1\nX-Trace=t\n";
  const std::string dropped = "Authorization=-\nX-Api-Key=-\nCookie=-\nX-Trace=t\n";
  struct Case {
    std::string method, path;
    int code;
    std::string want;
    HttpServer* final_server;
  } cases[] = {
      {"GET", "/to-other", 302, "method=GET\n" + dropped + "Content-Type=-\nbody=", &b},
      {"GET", "/to-localhost", 301, "method=GET\n" + dropped + "Content-Type=-\nbody=", nullptr},
      {"GET", "/to-same", 302, "method=GET\n" + kept + "Content-Type=-\nbody=", &a},
      {"POST", "/to-same", 307, "method=POST\n" + kept + "Content-Type=application/json\nbody={}",
       &a},
      {"POST", "/to-same", 308, "method=POST\n" + kept + "Content-Type=application/json\nbody={}",
       &a},
  };
  for (Case& c : cases) {
    std::string what = c.method + " " + c.path + " " + std::to_string(c.code);
    auto r = send(with_credentials(c.method, a.url(c.path + "?code=" + std::to_string(c.code))));
    ASSERT_TRUE(r.ok()) << what << ": " << r.failure().message;
    EXPECT_EQ(r->status(), 200) << what;
    EXPECT_EQ(r->body, c.want) << what;
    if (c.final_server) {
      EXPECT_EQ(r->head.url, c.final_server->url("/echo")) << what;
    }
  }

  // A write the redirect would turn into a read of the target goes no further.
  for (const auto& [method, path, code] :
       {std::tuple{"POST", "/to-same", 303}, std::tuple{"POST", "/to-other", 302},
        std::tuple{"POST", "/to-same", 301}, std::tuple{"PATCH", "/to-same", 303}}) {
    std::string what = std::string(method) + " " + path + " " + std::to_string(code);
    auto r =
        send(with_credentials(method, a.url(std::string(path) + "?code=" + std::to_string(code))));
    ASSERT_FALSE(r.ok()) << what << ": " << r->body;
    EXPECT_EQ(r.failure().kind, FailureKind::Network) << what;
    EXPECT_NE(r.failure().message.find(std::string("the cloud redirected ") + method + " "),
              std::string::npos)
        << what << ": " << r.failure().message;
    EXPECT_NE(r.failure().message.find("to GET http://"), std::string::npos) << r.failure().message;
    EXPECT_NE(r.failure().message.find("; not followed"), std::string::npos) << r.failure().message;
  }

  // Streaming follows the same way.
  auto streamed = loop.run([&]() -> asio::awaitable<std::string> {
    auto ex = co_await client.open(with_credentials("GET", a.url("/to-other?code=302")));
    if (!ex.ok()) co_return ex.failure().message;
    auto body = co_await ex->read_all();
    co_return body.ok() ? *body : body.failure().message;
  }());
  EXPECT_EQ(streamed, "method=GET\n" + dropped + "Content-Type=-\nbody=");
}

TEST_F(RedirectTest, LimitsAndRefusals) {
  auto limited = send(Request::get(a.url("/loop")).with_max_redirects(3));
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.failure().kind, FailureKind::Network);
  EXPECT_NE(limited.failure().message.find("too many redirects"), std::string::npos);
  EXPECT_EQ(loops.load(), 4);

  auto unfollowed = send(Request::get(a.url("/loop")).with_max_redirects(0));
  ASSERT_TRUE(unfollowed.ok());
  EXPECT_EQ(unfollowed->status(), 302);
  ASSERT_NE(unfollowed->head.find("location"), nullptr);
  EXPECT_EQ(*unfollowed->head.find("location"), "/loop");

  struct Refused {
    std::string to;  // query-encoded Location
    std::string why;
  } refused[] = {
      {"ftp%3A%2F%2F127.0.0.1%2Fx", "non-http"},
      {"http%3A%2F%2F%5Bbad", "not a valid URL"},
      // The request started on loopback http: no hop may leave for cleartext
      // elsewhere (192.0.2.1 is never contacted).
      {"http%3A%2F%2F192.0.2.1%2Fx", "cleartext http:// to 192.0.2.1"},
      {"http%3A%2F%2F127.0.0.1.evil.example%2F", "ambiguous"},
  };
  for (const Refused& c : refused) {
    auto r = send(Request::get(a.url("/bad?to=" + c.to)));
    ASSERT_FALSE(r.ok()) << c.to;
    EXPECT_EQ(r.failure().kind, FailureKind::Network) << c.to;
    EXPECT_NE(r.failure().message.find(c.why), std::string::npos) << r.failure().message;
  }
}

// A 307/308 keeps the body; to another origin it is not followed at all, so a
// one-time token in the body never reaches the second server.
TEST_F(RedirectTest, BodyNeverTravelsToAnotherOrigin) {
  for (int code : {307, 308}) {
    Request r("POST", a.url("/to-b-count?code=" + std::to_string(code)));
    r.with_body(R"({"token":"one-time"})");
    auto got = send(std::move(r));
    ASSERT_FALSE(got.ok()) << code;
    EXPECT_EQ(got.failure().kind, FailureKind::Network);
    EXPECT_NE(got.failure().message.find("to another origin"), std::string::npos)
        << got.failure().message;
  }
  EXPECT_EQ(seen_by_b.load(), 0);
  EXPECT_EQ(client.in_flight(), 0u);
}

TEST_F(ClientTest, BodyCapIsEnforced) {
  HttpServer server;
  server->Get("/fixed", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.get_param_value("n")), 'a'), "text/plain");
  });
  server->Get("/chunked", [](const httplib::Request& req, httplib::Response& res) {
    auto left = std::make_shared<std::size_t>(std::stoul(req.get_param_value("n")));
    res.set_chunked_content_provider("text/plain", [left](size_t, httplib::DataSink& sink) {
      std::size_t n = std::min<std::size_t>(*left, 1000);
      if (n > 0 && !sink.write(std::string(n, 'a').data(), n)) return false;
      *left -= n;
      if (*left == 0) sink.done();
      return true;
    });
  });
  server.start();
  constexpr std::size_t kCap = 10000;
  client = make_client({.max_body_bytes = kCap});

  enum class Mode { Send, StreamWhole, StreamPieces };
  struct Case {
    std::string path;
    std::size_t n;
    bool fits;
  } cases[] = {
      {"/fixed", kCap, true},        {"/fixed", kCap + 1, false}, {"/chunked", kCap, true},
      {"/chunked", kCap + 1, false}, {"/chunked", 0, true},
  };
  for (Mode mode : {Mode::Send, Mode::StreamWhole, Mode::StreamPieces}) {
    for (Case& c : cases) {
      std::string url = server.url(c.path + "?n=" + std::to_string(c.n));
      std::string what = url + " mode " + std::to_string(static_cast<int>(mode));
      auto r = loop.run([&]() -> asio::awaitable<HttpResult<std::string>> {
        if (mode == Mode::Send) {
          auto r = co_await client.send(Request::get(url));
          if (!r.ok()) co_return std::move(r).failure();
          co_return r->body;
        }
        auto ex = co_await client.open(Request::get(url));
        if (!ex.ok()) co_return std::move(ex).failure();
        if (mode == Mode::StreamWhole) co_return co_await ex->read_all();
        std::string all;
        for (;;) {
          auto p = co_await ex->next();
          if (!p.ok()) co_return std::move(p).failure();
          if (!*p) co_return all;
          all += **p;
        }
      }());
      if (c.fits) {
        ASSERT_TRUE(r.ok()) << what << ": " << r.failure().message;
        EXPECT_EQ(r->size(), c.n) << what;
      } else {
        ASSERT_FALSE(r.ok()) << what;
        EXPECT_EQ(r.failure().kind, FailureKind::BodyTooLarge)
            << what << ": " << r.failure().message;
      }
    }
  }
  EXPECT_EQ(client.in_flight(), 0u);
}

TEST_F(ClientTest, StreamingDeliversPiecesAsTheyArrive) {
  HttpServer server;
  const std::vector<std::string> pieces = {"alpha", "beta", "γάμμα", "delta"};
  std::mutex m;
  std::condition_variable cv;
  int acked = -1;
  // Each piece is sent only after the client has received the one before: the
  // body cannot have been gathered before it was handed out.
  server->Get("/pieces", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < static_cast<int>(pieces.size()); ++i) {
        if (!sink.write(pieces[i].data(), pieces[i].size())) return false;
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, 10s, [&] { return acked >= i; })) return false;
      }
      sink.done();
      return true;
    });
  });
  server.start();

  auto got = loop.run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    auto ex = co_await client.open(Request::get(server.url("/pieces")));
    if (!ex.ok()) co_return got;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      std::string piece;
      while (piece.size() < pieces[i].size()) {
        auto p = co_await ex->next();
        if (!p.ok() || !*p) co_return got;
        piece += **p;
      }
      got.push_back(piece);
      std::lock_guard lock(m);
      acked = static_cast<int>(i);
      cv.notify_all();
    }
    auto end = co_await ex->next();
    if (end.ok() && !*end) got.push_back("<end>");
    co_return got;
  }());
  std::vector<std::string> want = pieces;
  want.push_back("<end>");
  EXPECT_EQ(got, want);
}

// Requests that ask for a receive buffer of their own and requests that do not
// share one client, in turns: each gets its whole body, and a streamed one sees
// curl's reads no larger than the buffer it asked for, whatever handle the
// request before it left behind.
TEST_F(ClientTest, EachRequestReadsWithTheReceiveBufferItAskedFor) {
  HttpServer server;
  std::string big(256 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7) % 26);
  server->Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "text/plain");
  });
  server->set_keep_alive_timeout(30);
  server.start();

  struct Case {
    std::size_t buffer;  // 0 = curl's default
    bool streamed;
  } cases[] = {{0, false},   {1024, true}, {0, true}, {1024, false},
               {4096, true}, {0, false},   {0, true}, {2048, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "buffer " << c.buffer << (c.streamed ? " streamed" : ""));
    Request req = Request::get(server.url("/big"));
    if (c.buffer > 0) req.with_receive_buffer(c.buffer);
    if (!c.streamed) {
      auto r = send(req);
      ASSERT_TRUE(r.ok()) << r.failure().message;
      EXPECT_EQ(r->body, big);
      continue;
    }
    struct Got {
      std::string body;
      std::size_t largest = 0;
      bool ended = false;
    };
    Got got = loop.run([&]() -> asio::awaitable<Got> {
      Got got;
      auto ex = co_await client.open(req);
      if (!ex.ok()) co_return got;
      for (;;) {
        auto p = co_await ex->next();
        if (!p.ok()) co_return got;
        if (!*p) break;
        got.largest = std::max(got.largest, (**p).size());
        got.body += **p;
      }
      got.ended = true;
      co_return got;
    }());
    ASSERT_TRUE(got.ended);
    EXPECT_EQ(got.body, big);
    if (c.buffer > 0) {
      EXPECT_LE(got.largest, c.buffer);
    } else {
      EXPECT_GT(got.largest, 4096u) << "curl's own buffer is 16 KiB";
    }
  }
  client = make_client();  // closes the pooled connection before the server stops
}

TEST_F(ClientTest, SlowReaderGetsTheWholeStream) {
  HttpServer server;
  std::string big(4 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  server->Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  server.start();
  client = make_client({.max_body_bytes = kNoBodyLimit});

  struct Got {
    std::string body;
    int pieces = 0;
    std::string error;
  };
  auto got = loop.run([&]() -> asio::awaitable<Got> {
    Got got;
    auto ex = co_await client.open(Request::get(server.url("/big")));
    if (!ex.ok()) co_return Got{{}, 0, ex.failure().message};
    for (;;) {
      auto p = co_await ex->next();
      if (!p.ok()) co_return Got{{}, 0, p.failure().message};
      if (!*p) break;
      if ((*p)->empty()) co_return Got{{}, 0, "empty piece"};
      got.body += **p;
      // A reader slower than the network: curl has to hold back.
      if (++got.pieces % 16 == 0) co_await sleep(1ms);
    }
    co_return got;
  }());
  ASSERT_EQ(got.error, "");
  EXPECT_GT(got.pieces, 1);
  EXPECT_TRUE(got.body == big) << "body differs (" << got.body.size() << " bytes)";
}

TEST_F(ClientTest, MalformedRequestsAreRefusedBeforeSending) {
  HttpServer server;
  std::atomic<int> hits{0};
  server->Get("/", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  server.start();
  std::string url = server.url("/");
  struct Case {
    const char* name;
    Request request;
  } cases[] = {
      {"line break in a value", Request::get(url).header("X-Api-Key", "k\r\nX-Evil: 1")},
      {"NUL in a value", Request::get(url).header("Authorization", std::string("a\0b", 3))},
      {"space in a name", Request::get(url).header("Bad Name", "v")},
      {"empty name", Request::get(url).header("", "v")},
      {"method with a space", Request("GE T", url)},
      {"empty method", Request("", url)},
      {"not a URL", Request::get("not a url")},
      {"relative URL", Request::get("/just/a/path")},
      {"other scheme", Request::get("ftp://127.0.0.1/")},
      {"other scheme with a token", Request::get("ftp://me:SECRET@127.0.0.1/?t=SECRET")},
      {"no host", Request::get("http:///x")},
  };
  // Twice: a URL check's verdict is remembered, and neither the accepted URL
  // nor a refused one may change what the next request with it gets.
  for (int round = 0; round < 2; ++round) {
    for (Case& c : cases) {
      auto r = send(c.request);
      ASSERT_FALSE(r.ok()) << c.name << ", round " << round;
      EXPECT_EQ(r.failure().kind, FailureKind::InvalidRequest) << c.name;
      EXPECT_EQ(r.failure().message.find("k\r\n"), std::string::npos) << "values are not echoed";
      EXPECT_EQ(r.failure().message.find("SECRET"), std::string::npos) << r.failure().message;
    }
  }
  EXPECT_EQ(hits.load(), 0);
  // A tab and bytes above 0x7F are fine in a value.
  EXPECT_TRUE(send(Request::get(url).header("X-Name", "caf\xC3\xA9\tok")).ok());
}

asio::awaitable<void> hold_stream(Client c, std::string url) {
  auto ex = co_await c.open(Request::get(url));
  if (ex.ok()) co_await sleep(60s);
}

TEST(ClientShutdown, StoppingTheLoopWithRequestsInFlight) {
  RawServer stall(RawServer::Behaviour::Stall);
  HttpServer server;
  server->Get("/stream", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      sink.write("x", 1);
      std::this_thread::sleep_for(50ms);
      return true;
    });
  });
  server.start();
  auto loop = std::make_unique<Loop>(2);
  {
    auto client = Client::create(loop->executor());
    ASSERT_TRUE(client.ok());
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(asio::make_strand(loop->context()), client->send(Request::get(stall.url("/"))),
                     asio::detached);
    }
    // One more holds an open stream in its frame.
    asio::co_spawn(asio::make_strand(loop->context()), hold_stream(*client, server.url("/stream")),
                   asio::detached);
    ASSERT_TRUE(eventually([&] { return stall.requests() == 3; }));
  }
  // Destroying the loop drops the waiting coroutines; nothing may leak or crash.
  loop.reset();
}

}  // namespace client_test
}  // namespace korvel::platform::http
