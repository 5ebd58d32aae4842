#include "platform/http/client.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/error.hpp>

#include "platform/http/engine_waits.h"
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

// Judged as curl reads it, the parse that decides where the request goes.
std::optional<std::string> url_refusal(const std::string& url) {
  auto authority = url_authority(url);
  if (!authority) return authority.error().message();
  if (authority->scheme != "http" && authority->scheme != "https") {
    return fmt::format("unsupported URL scheme in \"{}\"", redacted_url(url));
  }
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

// settle() of a failure: a smaller argument to hold across the wait.
template <typename T>
asio::awaitable<HttpResult<T>> settle_failure(Failure f) {
  if (f.kind == FailureKind::Cancelled) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  co_return f;
}

using Clock = std::chrono::steady_clock;

// A request as its rounds need it: the first round's description with the
// client's defaults filled in, and what governs the rounds after it.
struct Plan {
  detail::RoundSpec round;
  std::chrono::milliseconds timeout;  // of the whole exchange; 0 = none
  int max_redirects;
};

Plan plan_for(Request&& req, const ClientOptions& o) {
  Plan plan;
  detail::RoundSpec& r = plan.round;
  r.method = std::move(req.method);
  r.url = std::move(req.url);
  r.headers = std::move(req.headers);
  r.body = std::move(req.body);
  r.user_agent = o.user_agent;
  r.connect_timeout = req.connect_timeout.value_or(o.connect_timeout);
  r.idle_timeout = req.idle_timeout.value_or(o.idle_timeout);
  r.max_connection_age = o.max_connection_age;
  r.max_body_bytes = req.max_body_bytes.value_or(o.max_body_bytes);
  r.fresh_connection = req.fresh_connection;
  r.receive_buffer_bytes = req.receive_buffer_bytes.value_or(0);
  plan.timeout = req.timeout.value_or(o.timeout);
  plan.max_redirects = req.max_redirects.value_or(o.max_redirects);
  r.may_follow = plan.max_redirects > 0;
  return plan;
}

// What the exchange has left of its time limit for the next round, or the
// failure when nothing is left.
std::optional<Failure> limit_round(detail::RoundSpec& round, const Plan& plan,
                                   Clock::time_point started) {
  if (plan.timeout.count() <= 0) return std::nullopt;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(started + plan.timeout - Clock::now());
  if (left.count() <= 0) {
    return Failure{
        FailureKind::Timeout,
        fmt::format("timed out after {} ms (before following a redirect)", plan.timeout.count())};
  }
  round.timeout = left;
  return std::nullopt;
}

// The redirect the head asks to follow, if the request follows redirects.
const std::string* redirect_target(const ResponseHead& head, int max_redirects) {
  if (max_redirects <= 0 || !is_redirect_status(head.status)) return nullptr;
  return head.find("location");
}

// Points the next round at the redirect's target; fails when it may not follow.
std::optional<Failure> follow_redirect(detail::RoundSpec& round, const ResponseHead& head,
                                       const std::string& location, int redirects,
                                       int max_redirects) {
  if (redirects >= max_redirects) {
    return Failure{FailureKind::Network,
                   fmt::format("too many redirects (more than {})", max_redirects)};
  }
  auto plan = plan_redirect(round.url, round.method, head.status, location, round.body.has_value());
  if (!plan) return Failure{FailureKind::Network, plan.error().message()};
  apply_redirect(*plan, round.headers, round.body);
  round.url = std::move(plan->url);
  round.method = std::move(plan->method);
  return std::nullopt;
}

std::optional<Failure> check_parts(const std::string& url, const std::string& method,
                                   const std::vector<Header>& headers);

}  // namespace

namespace detail {
// What a finished exchange gives its caller: the whole response, or the stream.
struct ExchangeMaker {
  static HttpResult<Response> make(std::shared_ptr<Engine>&, std::shared_ptr<Transfer>&,
                                   RoundResult&& r, Response*) {
    return Response{std::move(r.head), std::move(r.body)};
  }
  static HttpResult<Exchange> make(std::shared_ptr<Engine>& e, std::shared_ptr<Transfer>& t,
                                   RoundResult&& r, Exchange*) {
    return Exchange(std::move(e), std::move(t), std::move(r.head));
  }
};
}  // namespace detail

namespace {

// One request, through its redirect rounds, in one coroutine frame of less
// than 1 KiB: Asio keeps the frames a thread freed last for its next ones, but
// only two, and none larger than 1020 bytes; a request that needed more frames,
// or larger ones, allocated them afresh every time. A streaming request (Out =
// Exchange) leaves the final body in the transfer; otherwise each round is read
// to its end.
template <typename Out>
asio::awaitable<HttpResult<Out>> exchange(std::shared_ptr<Engine> e, Plan plan) {
  constexpr bool streaming = std::is_same_v<Out, Exchange>;
  std::optional<Failure> failed =
      check_parts(plan.round.url, plan.round.method, plan.round.headers);
  if (failed) co_return std::move(*failed);
  e = e->local(co_await asio::this_coro::executor);
  std::exception_ptr error;
  try {
    auto t = std::make_shared<Transfer>(streaming);
    const Clock::time_point started = Clock::now();
    for (int redirects = 0;; ++redirects) {
      failed = limit_round(plan.round, plan, started);
      if (failed) break;
      // The wait moves the round's description into the transfer, which keeps
      // it for as long as the round lasts; a redirect takes it back from there.
      auto round = co_await detail::start_round(e, t, plan.round, !streaming);
      if (!round) {
        failed = std::move(round).failure();
        break;
      }
      const std::string* location = redirect_target(round->head, plan.max_redirects);
      if (!location) {
        co_return detail::ExchangeMaker::make(e, t, std::move(*round), static_cast<Out*>(nullptr));
      }
      if constexpr (streaming) {
        // Read the redirect's (small) body off the connection so it can be reused.
        auto drained = co_await detail::rest_of_body(e, t, /*gather=*/false);
        if (!drained && (drained.failure().kind == FailureKind::Cancelled ||
                         drained.failure().kind == FailureKind::Timeout)) {
          failed = std::move(drained).failure();
          break;
        }
      }
      // The round is over: the engine no longer reads its description. Its URL
      // went to the head, where a redirect is resolved against it.
      plan.round = std::move(t->descr);
      plan.round.url = std::move(round->head.url);
      failed = follow_redirect(plan.round, round->head, *location, redirects, plan.max_redirects);
      if (failed) break;
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) co_return from_exception(error);
  co_return co_await settle_failure<Out>(std::move(*failed));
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

namespace {
std::optional<Failure> check_parts(const std::string& url, const std::string& method,
                                   const std::vector<Header>& headers) {
  auto invalid = [](std::string message) {
    return Failure{FailureKind::InvalidRequest, std::move(message)};
  };
  if (auto refused = url_refusal(url)) return invalid(std::move(*refused));
  if (!is_token(method)) return invalid(fmt::format("invalid HTTP method \"{}\"", method));
  for (const Header& h : headers) {
    if (!is_token(h.name)) return invalid(fmt::format("invalid header name \"{}\"", h.name));
    if (!is_header_value(h.value)) {
      // The value itself may be a secret; it is not repeated.
      return invalid(fmt::format("invalid value for header \"{}\"", h.name));
    }
  }
  return std::nullopt;
}
}  // namespace

std::optional<Failure> check_request(const Request& r) {
  return check_parts(r.url, r.method, r.headers);
}

Result<Client> Client::create(const asio::any_io_executor& ex, ClientOptions options) {
  auto engine = Engine::create(ex);
  if (!engine) return Err(std::move(engine).error());
  return Client(std::move(*engine), std::make_shared<const ClientOptions>(std::move(options)));
}

asio::awaitable<HttpResult<Response>> Client::send(Request request) const {
  return exchange<Response>(engine_, plan_for(std::move(request), *options_));
}

asio::awaitable<HttpResult<Exchange>> Client::open(Request request) const {
  return exchange<Exchange>(engine_, plan_for(std::move(request), *options_));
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
