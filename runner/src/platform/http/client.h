// The shared HTTP client: libcurl's multi interface driven by the Asio loop.
//
//   auto client = http::Client::create(ex, {.user_agent = "korvel/0.1", .timeout = 60s});
//   http::Request req{.method = "POST", .url = base + "/api/v1/x", .body = json};
//   req.header("Authorization", "Bearer " + token);
//   auto r = co_await client->send(std::move(req));      // HttpResult<Response>
//
// A Client is a cheap handle: copies share one connection pool (idle connections
// are closed after ClientOptions::max_connection_age), which lives until the last
// copy and the last request are gone; no copy may outlive the loop's io_context.
// Requests may be started from any thread and run concurrently. TLS peers are
// verified against the system's CA store.
//
// Cancellation follows the runtime's rule (util/async/waker.h): a wait cancelled
// through the awaiting coroutine's cancellation slot (a task's cancel(), a time
// limit of util/async/timeout.h, a losing branch of a select or `||`) removes
// the transfer from curl and throws boost::system::system_error(operation_aborted),
// which unwinds the task; a response that arrived first still wins. Every other
// failure is a value. After such a cancellation the Exchange, if any, yields
// FailureKind::Cancelled; so does a request whose loop is shutting down.
//
// Redirects are followed by the client itself, up to max_redirects (0: a 3xx is
// returned like any response). Authorization, X-Api-Key and Cookie are not sent on
// to another origin; 303 (and 301/302 of a POST) continue as GET without the body.
//
// Streaming: open() yields once the response head is in; the body is then taken
// piece by piece (Exchange::next) as it arrives, with at most one piece buffered
// per exchange, or whole (Exchange::read_all). Dropping the Exchange stops the
// transfer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/failure.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "util/result.h"

namespace korvel::platform::http {

namespace detail {
class Engine;
class Transfer;
struct ExchangeMaker;
}  // namespace detail

// What cloud calls allow a response body to be.
inline constexpr std::size_t kDefaultMaxBodyBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kNoBodyLimit = std::numeric_limits<std::size_t>::max();

struct ClientOptions {
  // Sent as User-Agent unless a request sets its own; empty sends none.
  std::string user_agent{};
  // Defaults of every request (a Request may override each).
  // The whole exchange: connecting, sending, every redirect, and reading the
  // body to its end. 0 = none.
  std::chrono::milliseconds timeout{0};
  // Each connection attempt. 0 = curl's own (300 s).
  std::chrono::milliseconds connect_timeout{0};
  // Fails a response that delivers nothing for this long. 0 = none.
  std::chrono::seconds idle_timeout{0};
  int max_redirects = 0;
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // A pooled connection idle for longer is not reused but closed.
  std::chrono::seconds max_connection_age{60};
};

// A response whose body is still arriving.
class Exchange {
 public:
  Exchange(Exchange&&) noexcept;
  Exchange& operator=(Exchange&&) noexcept;
  ~Exchange();  // stops the transfer if it is still running

  const ResponseHead& head() const { return head_; }

  // The next piece of the body as curl delivered it (never empty), or nullopt once
  // the body is complete. After a failure every call yields that failure.
  boost::asio::awaitable<HttpResult<std::optional<std::string>>> next();
  // The rest of the body, whole (the body cap still applies).
  boost::asio::awaitable<HttpResult<std::string>> read_all();

 private:
  friend struct detail::ExchangeMaker;
  Exchange(std::shared_ptr<detail::Engine> e, std::shared_ptr<detail::Transfer> t,
           ResponseHead head);
  void release();

  std::shared_ptr<detail::Engine> engine_;
  std::shared_ptr<detail::Transfer> transfer_;
  ResponseHead head_;
};

class Client {
 public:
  // Fails only when curl cannot be set up. `ex` is the loop that drives curl.
  static Result<Client> create(const boost::asio::any_io_executor& ex, ClientOptions options = {});

  // Sends `request` and reads the whole response. Any status is a response;
  // failures are requests that produced none (or a body over the cap).
  boost::asio::awaitable<HttpResult<Response>> send(Request request) const;
  // Sends `request` and yields once the response head has arrived.
  boost::asio::awaitable<HttpResult<Exchange>> open(Request request) const;

  const ClientOptions& options() const { return *options_; }
  // Transfers currently handed to curl (for diagnostics and tests).
  std::size_t in_flight() const;
  // Easy handles kept for the next requests (for diagnostics and tests): as
  // many as were in use at once, less those no request took for 30 s.
  std::size_t spare_handles() const;

 private:
  Client(std::shared_ptr<detail::Engine> e, std::shared_ptr<const ClientOptions> o)
      : engine_(std::move(e)), options_(std::move(o)) {}

  std::shared_ptr<detail::Engine> engine_;
  std::shared_ptr<const ClientOptions> options_;
};

// The checks a request passes before anything is sent: an absolute http(s) URL,
// a method token, header names that are tokens, header values without control
// characters other than tab. Exposed for callers that check early.
std::optional<Failure> check_request(const Request& request);

}  // namespace korvel::platform::http
