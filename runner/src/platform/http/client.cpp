#include "platform/http/client.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/error.hpp>

#include "platform/http/engine.h"
#include "platform/http/redirect.h"
#include "platform/http/url.h"

namespace korvel::platform::http {
namespace asio = boost::asio;
using detail::Engine;
using detail::Transfer;

namespace {

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

// Visible ASCII, tab, and bytes from 0x80 up; no other control character.
bool is_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The runtime's rule for cancellation: a wait cancelled by the awaiting task
// throws operation_aborted, which unwinds the task. Asio throws it at our own
// waits when the task was cancelled before them; it passes through here.
bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    return ex.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

Failure from_exception(const std::exception_ptr& e) {
  if (is_cancellation(e)) std::rethrow_exception(e);
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return Failure{FailureKind::Network, ex.what()};
  } catch (...) {
  }
  return Failure{FailureKind::Network, "unexpected failure in the HTTP client"};
}

// The URLs of the last requests that passed the URL check on this thread. A
// client sends to a few URLs over and over (a session's polls, one cloud's
// API), and the check, two complete parses of the URL, was the costliest part
// of a small request outside curl. Its verdict depends on the text alone, so a
// text seen accepted is accepted again without parsing it.
class AcceptedUrls {
 public:
  bool contains(std::string_view url) const {
    for (const std::string& u : urls_) {
      if (!u.empty() && u == url) return true;
    }
    return false;
  }
  void add(std::string_view url) {
    urls_[next_].assign(url);
    next_ = (next_ + 1) % urls_.size();
  }

 private:
  std::array<std::string, 8> urls_{};
  std::size_t next_ = 0;
};

// Judged as curl reads it, the parse that decides where the request goes.
std::optional<std::string> url_refusal(const std::string& url) {
  thread_local AcceptedUrls accepted;
  if (accepted.contains(url)) return std::nullopt;
  auto authority = url_authority(url);
  if (!authority) return authority.error().message();
  if (authority->scheme != "http" && authority->scheme != "https") {
    return fmt::format("unsupported URL scheme in \"{}\"", redacted_url(url));
  }
  accepted.add(url);
  return std::nullopt;
}

// A wait that ended Cancelled because the awaiting task was cancelled unwinds
// the task; one that ended so for another reason (the response was dropped, the
// loop is shutting down) stays a value. A result that arrived first still wins.
template <typename T>
asio::awaitable<HttpResult<T>> settle(HttpResult<T> r) {
  if (!r.ok() && r.failure().kind == FailureKind::Cancelled) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  co_return r;
}

struct Settings {
  std::chrono::milliseconds timeout;
  std::chrono::milliseconds connect_timeout;
  std::chrono::seconds idle_timeout;
  int max_redirects;
  std::size_t max_body_bytes;
  std::string user_agent;
  std::chrono::seconds max_connection_age;
  bool fresh_connection;
  std::size_t receive_buffer_bytes;
};

Settings settings_for(const Request& r, const ClientOptions& o) {
  return Settings{r.timeout.value_or(o.timeout),
                  r.connect_timeout.value_or(o.connect_timeout),
                  r.idle_timeout.value_or(o.idle_timeout),
                  r.max_redirects.value_or(o.max_redirects),
                  r.max_body_bytes.value_or(o.max_body_bytes),
                  o.user_agent,
                  o.max_connection_age,
                  r.fresh_connection,
                  r.receive_buffer_bytes.value_or(0)};
}

// Runs the rounds of one exchange, following redirects. `streaming` leaves the
// final body in the transfer; otherwise each round is read to its end.
asio::awaitable<HttpResult<detail::RoundResult>> run_exchange(std::shared_ptr<Engine> e,
                                                              std::shared_ptr<Transfer> t,
                                                              Request req, Settings s,
                                                              bool streaming) {
  using Clock = std::chrono::steady_clock;
  const bool limited = s.timeout.count() > 0;
  const Clock::time_point deadline = Clock::now() + s.timeout;
  std::string method = std::move(req.method);
  std::string url = std::move(req.url);
  std::vector<Header> headers = std::move(req.headers);
  std::optional<std::string> body = std::move(req.body);

  for (int redirects = 0;; ++redirects) {
    detail::RoundSpec descr;
    if (limited) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        co_return Failure{
            FailureKind::Timeout,
            fmt::format("timed out after {} ms (before following a redirect)", s.timeout.count())};
      }
      descr.timeout = left;
    }
    if (redirects >= s.max_redirects) {
      // No round can follow this one (a redirect now is refused): its parts
      // are handed over, not copied.
      descr.method = std::move(method);
      descr.url = std::move(url);
      descr.headers = std::move(headers);
      descr.body = std::move(body);
      descr.user_agent = std::move(s.user_agent);
    } else {
      descr.method = method;
      descr.url = url;
      descr.headers = headers;
      descr.body = body;
      descr.user_agent = s.user_agent;
    }
    descr.connect_timeout = s.connect_timeout;
    descr.idle_timeout = s.idle_timeout;
    descr.max_connection_age = s.max_connection_age;
    descr.max_body_bytes = s.max_body_bytes;
    descr.may_follow = s.max_redirects > 0;
    descr.fresh_connection = s.fresh_connection;
    descr.receive_buffer_bytes = s.receive_buffer_bytes;

    auto round = co_await detail::start_round(e, t, descr, !streaming);
    if (!round) co_return std::move(round).failure();
    const ResponseHead& head = round->head;
    const std::string* location = head.find("location");
    if (s.max_redirects <= 0 || !is_redirect_status(head.status) || !location) co_return round;

    if (streaming) {
      // Read the redirect's (small) body off the connection so it can be reused.
      auto drained = co_await detail::rest_of_body(e, t, /*gather=*/false);
      if (!drained && (drained.failure().kind == FailureKind::Cancelled ||
                       drained.failure().kind == FailureKind::Timeout)) {
        co_return std::move(drained).failure();
      }
    }
    if (redirects >= s.max_redirects) {
      co_return Failure{FailureKind::Network,
                        fmt::format("too many redirects (more than {})", s.max_redirects)};
    }
    auto plan = plan_redirect(url, method, head.status, *location, body.has_value());
    if (!plan) co_return Failure{FailureKind::Network, plan.error().message()};
    apply_redirect(*plan, headers, body);
    url = std::move(plan->url);
    method = std::move(plan->method);
  }
}

asio::awaitable<HttpResult<Response>> do_send(std::shared_ptr<Engine> e,
                                              std::shared_ptr<const ClientOptions> o, Request req) {
  if (auto f = check_request(req)) co_return *f;
  e = e->local(co_await asio::this_coro::executor);
  std::exception_ptr error;
  try {
    auto t = std::make_shared<Transfer>(/*streaming=*/false);
    Settings s = settings_for(req, *o);
    auto r = co_await run_exchange(e, t, std::move(req), std::move(s), false);
    if (!r) co_return co_await settle(HttpResult<Response>(std::move(r).failure()));
    co_return Response{std::move(r->head), std::move(r->body)};
  } catch (...) {
    error = std::current_exception();
  }
  co_return from_exception(error);
}

template <typename T>
asio::awaitable<HttpResult<T>> guarded(asio::awaitable<HttpResult<T>> inner) {
  std::exception_ptr error;
  try {
    auto r = co_await std::move(inner);
    co_return co_await settle(std::move(r));
  } catch (...) {
    error = std::current_exception();
  }
  co_return from_exception(error);
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<Failure> check_request(const Request& r) {
  auto invalid = [](std::string message) {
    return Failure{FailureKind::InvalidRequest, std::move(message)};
  };
  if (auto refused = url_refusal(r.url)) return invalid(std::move(*refused));
  if (!is_token(r.method)) return invalid(fmt::format("invalid HTTP method \"{}\"", r.method));
  for (const Header& h : r.headers) {
    if (!is_token(h.name)) return invalid(fmt::format("invalid header name \"{}\"", h.name));
    if (!is_header_value(h.value)) {
      // The value itself may be a secret; it is not repeated.
      return invalid(fmt::format("invalid value for header \"{}\"", h.name));
    }
  }
  return std::nullopt;
}

Result<Client> Client::create(const asio::any_io_executor& ex, ClientOptions options) {
  auto engine = Engine::create(ex);
  if (!engine) return Err(std::move(engine).error());
  return Client(std::move(*engine), std::make_shared<const ClientOptions>(std::move(options)));
}

asio::awaitable<HttpResult<Response>> Client::send(Request request) const {
  return do_send(engine_, options_, std::move(request));
}

asio::awaitable<HttpResult<Exchange>> Client::open(Request request) const {
  auto run = [](std::shared_ptr<Engine> e, std::shared_ptr<const ClientOptions> o,
                Request req) -> asio::awaitable<HttpResult<Exchange>> {
    if (auto f = check_request(req)) co_return *f;
    e = e->local(co_await asio::this_coro::executor);
    std::exception_ptr error;
    try {
      auto t = std::make_shared<Transfer>(/*streaming=*/true);
      Settings s = settings_for(req, *o);
      auto r = co_await run_exchange(e, t, std::move(req), std::move(s), true);
      if (!r) co_return co_await settle(HttpResult<Exchange>(std::move(r).failure()));
      co_return Exchange(std::move(e), std::move(t), std::move(r->head));
    } catch (...) {
      error = std::current_exception();
    }
    co_return from_exception(error);
  };
  return run(engine_, options_, std::move(request));
}

std::size_t Client::in_flight() const { return engine_->in_flight(); }

std::size_t Client::spare_handles() const { return engine_->spare_handles(); }

// ---------------------------------------------------------------------------

Exchange::Exchange(std::shared_ptr<Engine> e, std::shared_ptr<Transfer> t, ResponseHead head)
    : engine_(std::move(e)), transfer_(std::move(t)), head_(std::move(head)) {}

Exchange::Exchange(Exchange&&) noexcept = default;

Exchange& Exchange::operator=(Exchange&& other) noexcept {
  if (this != &other) {
    release();
    engine_ = std::move(other.engine_);
    transfer_ = std::move(other.transfer_);
    head_ = std::move(other.head_);
  }
  return *this;
}

Exchange::~Exchange() { release(); }

void Exchange::release() {
  if (engine_ && transfer_) detail::abandon(engine_, transfer_);
  engine_.reset();
  transfer_.reset();
}

asio::awaitable<HttpResult<std::optional<std::string>>> Exchange::next() {
  using Piece = std::optional<std::string>;
  if (!transfer_) {
    return []() -> asio::awaitable<HttpResult<Piece>> {
      co_return Failure{FailureKind::InvalidRequest, "response was moved away"};
    }();
  }
  return guarded(detail::next_piece(engine_, transfer_));
}

asio::awaitable<HttpResult<std::string>> Exchange::read_all() {
  if (!transfer_) {
    return []() -> asio::awaitable<HttpResult<std::string>> {
      co_return Failure{FailureKind::InvalidRequest, "response was moved away"};
    }();
  }
  return guarded(detail::rest_of_body(engine_, transfer_, /*gather=*/true));
}

}  // namespace korvel::platform::http
