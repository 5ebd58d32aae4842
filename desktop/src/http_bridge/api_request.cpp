/*
 * Decodes the front end's request record and performs it after checking who asks and what is
 * asked, following redirects itself one round at a time. send_api_request checks the page, URL,
 * method and headers, notes the session generation, and then loops: read cookies from the web
 * view's store, send, save the response's cookies, decide on a redirect. The session lock is taken
 * separately for reading and for saving cookies, and both times the generation is compared again,
 * so a reset during the exchange ends the call. A redirect target goes through the same
 * normalizing and URL check as the first address.
 */
#include "desktop/src/http_bridge/api_request.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "desktop/src/http_bridge/cookies.h"
#include "platform/http/url.h"
#include "util/async/co_try.h"
#include "util/json/decoder.h"
#include "util/text.h"

namespace korvel::http_bridge {

namespace {

namespace urls = boost::urls;

constexpr std::string_view kAllowedMethods[] = {"OPTIONS", "GET",  "POST", "PUT",
                                                "DELETE",  "HEAD", "PATCH"};

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

// Tab, or 0x20-0xFF without DEL: UTF-8 text passes, control bytes do not.
bool is_request_header_value(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
  }
  return true;
}

// Expects a lower-case name. Cookie and Origin are on the list because send_api_request supplies
// its own values for them.
bool is_dropped_header(std::string_view lower) {
  static constexpr std::string_view kDropped[] = {
      "host", "cookie", "origin", "referer", "connection", "content-length", "transfer-encoding"};
  for (auto d : kDropped)
    if (lower == d) return true;
  return lower.starts_with("sec-") || lower.starts_with("proxy-");
}

std::uint16_t effective_port(const urls::url_view& u) {
  if (u.has_port()) return u.port_number();
  if (u.scheme_id() == urls::scheme::https) return 443;
  if (u.scheme_id() == urls::scheme::http) return 80;
  // Port 0 stands for a scheme without a known default, so two such URLs without a port still
  // compare equal.
  return 0;
}

bool views_same_origin(const urls::url_view& a, const urls::url_view& b) {
  if (util::ascii_lower(a.scheme()) != util::ascii_lower(b.scheme())) return false;
  if (a.has_authority() != b.has_authority()) return false;
  if (util::ascii_lower(a.encoded_host()) != util::ascii_lower(b.encoded_host())) return false;
  return effective_port(a) == effective_port(b);
}

// The URL as it will be sent: dot segments resolved (curl resolves them too,
// so "/api/../admin" must be checked as "/admin"), no fragment.
std::optional<std::string> normalized_url(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  urls::url u(*parsed);
  // Normalizing also decodes escaped dots, so "/api/%2e%2e/admin" becomes "/admin" and fails the
  // path check.
  u.normalize();
  u.remove_fragment();
  return std::string(u.buffer());
}

std::string origin_text(const urls::url_view& page) {
  std::string out =
      util::ascii_lower(page.scheme()) + "://" + util::ascii_lower(page.encoded_host());
  bool default_port = !page.has_port() ||
                      (page.scheme_id() == urls::scheme::http && page.port_number() == 80) ||
                      (page.scheme_id() == urls::scheme::https && page.port_number() == 443);
  if (!default_port) out += ":" + std::to_string(page.port_number());
  return out;
}

// Reads the pairs as lists of any length first, so that a pair with one or three entries can be
// refused with its length in the message.
Status decode_header_pairs(json::Decoder& d,
                           std::vector<std::pair<std::string, std::string>>& out) {
  std::vector<std::vector<std::string>> raw;
  TRY(json::decode_json(d, raw));
  out.clear();
  for (auto& pair : raw) {
    if (pair.size() != 2) {
      return Err(Error::format("invalid length {}, expected a [name, value] pair", pair.size()));
    }
    out.emplace_back(std::move(pair[0]), std::move(pair[1]));
  }
  return {};
}

// What a redirect may change. The header list is kept beside it and loses content-type when a
// round switches to GET.
struct Round {
  std::string method;
  std::string url;
  std::optional<std::string> body;
};

}  // namespace

// The calls stand in the order of the array form: id, url, method, headers, hasBody, timeoutMs.
Status decode_json(json::Decoder& d, ApiRequest& v) {
  return d.record("struct ApiRequest", [&](json::Fields& f) {
    f.required("id", v.id);
    f.field("url", json::Presence::kRequired, [&](json::Decoder& dd) -> Status {
      TRY(dd.string(v.url));
      // A relative address fails the whole record here, before any origin is compared.
      if (!urls::parse_uri(v.url)) {
        return Err(Error::format("relative URL without a base: {}", v.url));
      }
      return {};
    });
    f.required("method", v.method);
    f.field("headers", json::Presence::kDefaulted,
            [&](json::Decoder& dd) { return decode_header_pairs(dd, v.headers); });
    f.defaulted("hasBody", v.has_body);
    f.defaulted("timeoutMs", v.timeout_ms);
  });
}

bool same_origin(std::string_view a, std::string_view b) {
  auto ua = urls::parse_uri(a);
  auto ub = urls::parse_uri(b);
  return ua && ub && views_same_origin(*ua, *ub);
}

// Judges the path as written and resolves no dot segments, so callers have to pass a normalized
// URL.
bool is_allowed_api_url(std::string_view url, std::string_view api_base) {
  auto u = urls::parse_uri(url);
  auto base = urls::parse_uri(api_base);
  if (!u || !base) return false;
  if (u->scheme_id() != urls::scheme::http && u->scheme_id() != urls::scheme::https) return false;
  if (!views_same_origin(*u, *base)) return false;
  // The host curl will connect to must be the one checked here (curl is
  // never handed a fragment).
  urls::url sent(*u);
  sent.remove_fragment();
  if (!http::same_origin(sent.buffer(), api_base)) return false;
  if (u->has_userinfo()) return false;
  std::string_view path = u->encoded_path();
  // The closing slash matters: "/api" and "/apix" are refused, "/api/" passes. The comparison is
  // case-sensitive.
  return path.starts_with("/api/") || path.starts_with("/auth/");
}

boost::asio::awaitable<Result<SentResponse>> send_api_request(
    CallingWebView& view, DesktopHttp& http, const AppUiOrigin& app, const ApiRequest& request,
    std::optional<std::string> body, std::optional<Deadline> deadline) {
  // 1-2: who asks.
  auto page = co_await view.page_url();
  if (!page) co_return Err(Error("cannot determine request source"));
  auto page_url = urls::parse_uri(*page);
  if (!page_url) co_return Err(Error("cannot determine request source"));
  auto expected = urls::parse_uri(app.expected());
  if (view.label() != "main" || !expected || !views_same_origin(*page_url, *expected)) {
    co_return Err(Error("native API requests require the app UI"));
  }
  // 3: what is asked.
  auto current = normalized_url(request.url);
  // The normalized text is what gets checked and also what gets sent; request.url is not used
  // after this.
  if (!current || !is_allowed_api_url(*current, http.api_base())) {
    co_return Err(Error("API URL is not allowed"));
  }
  // 4: method.
  if (!is_token(request.method)) co_return Err(Error("invalid HTTP method"));
  bool allowed = false;
  // Methods are compared with their case, so "get" is a valid token and still refused.
  for (auto m : kAllowedMethods) allowed = allowed || request.method == m;
  if (!allowed) co_return Err(Error("HTTP method is not allowed"));
  // 5: headers.
  std::vector<http::Header> base_headers;
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) co_return Err(Error("invalid header name"));
    std::string lower = util::ascii_lower(name);
    // Skipped before the value is looked at, so a dropped header with a bad value does not fail
    // the call.
    if (is_dropped_header(lower)) continue;
    if (!is_request_header_value(value)) co_return Err(Error("invalid header value"));
    base_headers.push_back({std::move(lower), value});
  }
  // 6: Origin.
  std::string origin = origin_text(*page_url);
  if (!is_request_header_value(origin)) co_return Err(Error("invalid origin"));
  base_headers.push_back({"origin", origin});
  // 7: the session this call belongs to.
  std::uint64_t generation = 0;
  {
    auto guard = co_await http.session().lock();
    generation = *guard;
  }
  Round round{request.method, *current, std::move(body)};
  for (int count = 1;; ++count) {
    // 8-9: the round's request and its share of the deadline.
    http::Request req(round.method, round.url);
    // A fresh copy for each round, so the cookie header added below is not carried into the next
    // one.
    req.headers = base_headers;
    if (deadline) {
      // Time spent in earlier rounds counts: with a limit of 5000 ms and 1800 ms used, this round
      // gets 3200 ms. Less than one millisecond left rounds down to zero and is a time-out.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) co_return Err(Error("API request timed out"));
      req.timeout = left;
    }
    // 10: cookies for this round only.
    {
      // The generation is compared and the cookies are read under one lock, so both belong to the
      // same session.
      auto guard = co_await http.session().lock();
      if (*guard != generation) co_return Err(Error(std::string(kSessionChanged)));
      auto cookie =
          co_await request_cookie_header(view.cookie_store(), round.url, cookie_clock_now());
      if (!cookie) co_return Err(std::move(cookie).error());
      if (*cookie) req.header("cookie", **cookie);
    }
    // 11-12: send, up to the response head.
    if (round.body) req.body = *round.body;
    auto opened = co_await http.client().open(std::move(req));
    if (!opened) {
      co_return Err(
          Error(opened.failure().is_timeout() ? "API request timed out" : "API request failed"));
    }
    http::Exchange exchange = std::move(opened).value();
    // 13: the response's cookies go to the web view, redirects included.
    {
      auto guard = co_await http.session().lock();
      if (*guard != generation) co_return Err(Error(std::string(kSessionChanged)));
      // Saved before the redirect decision, so the next round already reads cookies set by this
      // hop.
      CO_TRY(save_response_cookies(view.cookie_store(), round.url, exchange.head().headers,
                                   cookie_clock_now()));
    }
    // 14: the final response?
    std::uint16_t status = exchange.head().status;
    const std::string* location = exchange.head().find("location");
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    // A 304, or a redirect status without a Location header, is handed back as an ordinary answer.
    if (!redirect || !location) co_return SentResponse{std::move(exchange), generation};
    // 15: where to.
    bool visible = true;
    for (unsigned char c : *location) visible = visible && (c == '\t' || (c >= 0x20 && c <= 0x7E));
    auto ref = urls::parse_uri_reference(*location);
    auto here = urls::parse_uri(round.url);
    if (!visible || !ref || !here) co_return Err(Error("invalid API redirect"));
    // A relative target is resolved against this round's URL: "target" received from "/api/r307"
    // becomes "/api/target".
    urls::url target(*here);
    if (!target.resolve(*ref)) co_return Err(Error("invalid API redirect"));
    auto next = normalized_url(target.buffer());
    if (!next) co_return Err(Error("invalid API redirect"));
    if (!is_allowed_api_url(*next, http.api_base())) {
      co_return Err(Error("API redirect is not allowed"));
    }
    // 16: method and body.
    bool to_get = (status == 303 && round.method != "HEAD") ||
                  ((status == 301 || status == 302) && round.method == "POST");
    // 303 turns every method but HEAD into GET, while 301 and 302 do so for POST alone. A PUT
    // answered with 302 stays a PUT and keeps its body.
    if (to_get) {
      round.method = "GET";
      round.body.reset();
      // The header described a body that is no longer sent; it stays removed for all later rounds.
      std::erase_if(base_headers, [](const http::Header& h) { return h.name == "content-type"; });
    }
    // 17-18.
    round.url = std::move(*next);
    // Reached after the tenth response still asks for a redirect, so ten requests have been sent
    // and nine redirects followed.
    if (count >= 10) co_return Err(Error("too many API redirects"));
  }
}

}  // namespace korvel::http_bridge
