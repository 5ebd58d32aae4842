/*
 * Turns stored cookies into a Cookie request header, and Set-Cookie response headers into store
 * updates. On the way out, request_cookie_header reads the store and cookie_header_for filters,
 * deduplicates and orders the list for one URL. On the way back, save_response_cookies parses each
 * Set-Cookie header, checks its domain against the responding host, fills in defaults and hands
 * the cookie over as a set or a delete. Both directions share the URL splitting, expiry test and
 * domain rules, and nothing is remembered between calls.
 */
#include "desktop/src/http_bridge/cookies.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <map>
#include <tuple>

#include "util/text.h"

namespace korvel::http_bridge {

namespace {

namespace urls = boost::urls;

bool is_cookie_text(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string_view trim_wsp(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A bracketed host counts as IPv6. A host made only of digits and dots counts as IPv4 without any
// range check, so 999.1 qualifies too.
bool is_ip_literal(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  bool digits_and_dots = !host.empty();
  for (char c : host) digits_and_dots = digits_and_dots && ((c >= '0' && c <= '9') || c == '.');
  return digits_and_dots;
}

struct UrlParts {
  std::string scheme;
  std::string host;  // lower case
  std::string path;  // "/" when empty
};

// Text without a scheme does not parse and gives none. Scheme and host are lowered so later
// comparisons can be plain equality; the path stays percent-encoded and case-sensitive, without
// the query.
std::optional<UrlParts> url_parts(std::string_view url) {
  auto u = urls::parse_uri(url);
  if (!u) return std::nullopt;
  UrlParts p;
  p.scheme = util::ascii_lower(u->scheme());
  p.host = util::ascii_lower(u->encoded_host());
  p.path = std::string(u->encoded_path());
  if (p.path.empty()) p.path = "/";
  return p;
}

bool is_expired(const WebCookie& c, std::int64_t now) {
  // Max-Age outranks Expires when both are set: a positive one keeps the cookie alive even if
  // Expires has passed.
  if (c.max_age) return *c.max_age <= 0;
  if (c.expires) return *c.expires <= now;
  return false;
}

std::string strip_domain(std::string_view domain) {
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  return util::ascii_lower(domain);
}

// ---- cookie dates (RFC 6265 section 5.1.1)

bool is_date_delimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) ||
         (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 1*max DIGIT at the start, followed by a non-digit or the end; the value.
std::optional<int> leading_digits(std::string_view t, std::size_t min, std::size_t max,
                                  std::size_t* used = nullptr) {
  std::size_t n = 0;
  while (n < t.size() && is_digit(t[n])) ++n;
  // The whole digit run is measured before the limits apply, so 2015 with a maximum of 2 is
  // refused rather than read as 20. The callers' largest maximum, 4, also keeps v far from
  // overflow.
  if (n < min || n > max) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + (t[i] - '0');
  if (used) *used = n;
  return v;
}

// Reads h:m:s with one or two digits each and leaves the ranges to parse_cookie_date. Text after
// the seconds is tolerated if it starts with a non-digit. The outputs are written only on success.
bool parse_time_token(std::string_view t, int& h, int& m, int& s) {
  int parts[3];
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t used = 0;
    auto v = leading_digits(t.substr(pos), 1, 2, &used);
    if (!v) return false;
    parts[i] = *v;
    pos += used;
    if (i < 2) {
      if (pos >= t.size() || t[pos] != ':') return false;
      ++pos;
    }
  }
  h = parts[0];
  m = parts[1];
  s = parts[2];
  return true;
}

// Days from 1970-01-01 to a Gregorian date. Counting the year from March puts the leap day last,
// so one formula covers the month lengths. For 2015-10-21, era is 5, yoe 15, doy 214 + 20 = 234
// and doe 5475 + 3 + 234 = 5712, giving 730485 + 5712 - 719468 = 16729.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// Each token fills the first still-empty field it fits, tried in the order time, day, month, year;
// tokens that fit none, such as Wed or GMT, are ignored. The order settles 21-Oct-15: 21 becomes
// the day, which leaves 15 for the year.
std::optional<std::int64_t> parse_cookie_date(std::string_view text) {
  bool found_time = false, found_day = false, found_month = false, found_year = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_date_delimiter(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_date_delimiter(static_cast<unsigned char>(text[i]))) ++i;
    std::string_view token = text.substr(start, i - start);
    if (token.empty()) continue;
    int h, m, s;
    if (!found_time && parse_time_token(token, h, m, s)) {
      found_time = true;
      hour = h;
      minute = m;
      second = s;
      continue;
    }
    if (!found_day) {
      if (auto v = leading_digits(token, 1, 2)) {
        found_day = true;
        day = *v;
        continue;
      }
    }
    if (!found_month && token.size() >= 3) {
      std::string prefix = util::ascii_lower(token.substr(0, 3));
      auto it = std::find(std::begin(kMonths), std::end(kMonths), prefix);
      if (it != std::end(kMonths)) {
        found_month = true;
        month = static_cast<int>(it - std::begin(kMonths)) + 1;
        continue;
      }
    }
    if (!found_year) {
      if (auto v = leading_digits(token, 2, 4)) {
        found_year = true;
        year = *v;
        continue;
      }
    }
  }
  // Two-digit years pivot at 70: 99 means 1999 and 15 means 2015. Three-digit years stay as they
  // are and fall to the 1601 limit below.
  if (found_year && year >= 70 && year <= 99) year += 1900;
  if (found_year && year >= 0 && year <= 69) year += 2000;
  if (!found_time || !found_day || !found_month || !found_year) return std::nullopt;
  if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  static constexpr int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int limit = month == 2 && !leap ? 28 : kDaysIn[month - 1];
  if (day > limit) return std::nullopt;
  // The text's zone is not read; the time counts as UTC. For 21 Oct 2015 07:28:00 this is 16729 *
  // 86400 + 26880 = 1445412480.
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + minute * 60 + second;
}

std::optional<SetCookie> parse_set_cookie(std::string_view header) {
  if (!is_cookie_text(header)) return std::nullopt;
  std::size_t semi = header.find(';');
  std::string_view pair = header.substr(0, semi);
  std::size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  SetCookie out;
  out.cookie.name = std::string(trim_wsp(pair.substr(0, eq)));
  out.cookie.value = std::string(trim_wsp(pair.substr(eq + 1)));
  if (out.cookie.name.empty()) return std::nullopt;
  std::string_view rest = semi == std::string_view::npos ? "" : header.substr(semi + 1);
  while (!rest.empty()) {
    std::size_t next = rest.find(';');
    std::string_view av = rest.substr(0, next);
    rest = next == std::string_view::npos ? "" : rest.substr(next + 1);
    std::size_t aeq = av.find('=');
    std::string name = util::ascii_lower(trim_wsp(av.substr(0, aeq)));
    std::string_view value = aeq == std::string_view::npos ? "" : trim_wsp(av.substr(aeq + 1));
    if (name == "expires") {
      if (auto t = parse_cookie_date(value)) out.cookie.expires = *t;
    } else if (name == "max-age") {
      if (value.empty() || !(is_digit(value[0]) || value[0] == '-')) continue;
      bool digits = std::all_of(value.begin() + 1, value.end(), is_digit);
      // A lone "-" needs its own test because all_of over no characters is true.
      if (!digits || value == "-") continue;
      std::int64_t v = 0;
      bool negative = value[0] == '-';
      for (char c : value.substr(negative ? 1 : 0)) {
        // Saturates at INT64_MAX instead of overflowing and stays there, since that value is above
        // the threshold. Its negation still fits in 64 bits.
        v = v > (INT64_MAX - 9) / 10 ? INT64_MAX : v * 10 + (c - '0');
      }
      out.cookie.max_age = negative ? -v : v;
    } else if (name == "domain") {
      if (value.empty()) continue;
      out.cookie.domain = std::string(value);
      out.has_domain = true;
    } else if (name == "path") {
      // An unusable Path also discards an earlier good one, so the caller falls back to the
      // default path. A bad Max-Age or Expires leaves the earlier value in place.
      if (value.empty() || value.front() != '/') {
        out.cookie.path.clear();
        out.has_path = false;
        continue;
      }
      out.cookie.path = std::string(value);
      out.has_path = true;
    } else if (name == "secure") {
      out.cookie.secure = true;
    } else if (name == "httponly") {
      out.cookie.http_only = true;
    } else if (name == "samesite") {
      std::string v = util::ascii_lower(value);
      if (v == "strict")
        out.cookie.same_site = "Strict";
      else if (v == "lax")
        out.cookie.same_site = "Lax";
      else if (v == "none")
        out.cookie.same_site = "None";
    } else if (name == "partitioned") {
      out.cookie.partitioned = true;
    }
  }
  return out;
}

std::string default_cookie_path(std::string_view url_path) {
  if (url_path.empty() || url_path.front() != '/') return "/";
  std::size_t last = url_path.rfind('/');
  if (last == 0) return "/";
  return std::string(url_path.substr(0, last));
}

bool cookie_domain_matches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  if (domain.empty() || is_ip_literal(host)) return false;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool cookie_path_matches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  // Past the two tests above request_path is the longer one, so the index is in range. For /api,
  // index 4 holds "/" in /api/x but "x" in /apix, which therefore does not match.
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

std::optional<std::string> cookie_header_for(const std::vector<WebCookie>& cookies,
                                             std::string_view url, std::int64_t now) {
  auto parts = url_parts(url);
  if (!parts) return std::nullopt;
  struct Stored {
    WebCookie cookie;
    bool host_only;
    std::size_t created;
  };
  // Keyed as RFC 6265 stores cookies: a later one of the same name, domain
  // and path replaces the earlier but keeps its creation order.
  std::map<std::tuple<std::string, std::string, bool, std::string>, Stored> store;
  std::size_t created = 0;
  for (const WebCookie& wc : cookies) {
    // The cookie goes through its Set-Cookie form: what that form cannot
    // carry (a ";" in the value, an empty name) is not stored.
    auto reparsed = parse_set_cookie(wc.name + "=" + wc.value);
    // A name holding "=" or a value with outer blanks comes back changed and is dropped as well.
    if (!reparsed || reparsed->cookie.name != wc.name || reparsed->cookie.value != wc.value) {
      continue;
    }
    if (is_expired(wc, now)) continue;
    Stored s{wc, false, created++};
    std::string domain = strip_domain(wc.domain);
    if (domain.empty()) {
      s.host_only = true;
      domain = parts->host;
    } else if (wc.host_only) {
      if (domain != parts->host) continue;
      s.host_only = true;
    } else if (!cookie_domain_matches(parts->host, domain)) {
      continue;
    }
    s.cookie.domain = domain;
    if (s.cookie.path.empty() || s.cookie.path.front() != '/') {
      s.cookie.path = default_cookie_path(parts->path);
    }
    // host_only is part of the key, so a host-only cookie and a domain cookie of the same name and
    // path do not replace each other.
    auto key = std::make_tuple(s.cookie.name, domain, s.host_only, s.cookie.path);
    auto it = store.find(key);
    if (it != store.end()) s.created = it->second.created;
    store[key] = std::move(s);
  }
  std::vector<const Stored*> picked;
  for (const auto& [key, s] : store) {
    bool domain_ok = s.host_only ? parts->host == s.cookie.domain
                                 : cookie_domain_matches(parts->host, s.cookie.domain);
    if (!domain_ok || !cookie_path_matches(parts->path, s.cookie.path)) continue;
    if (s.cookie.secure && parts->scheme != "https") continue;
    picked.push_back(&s);
  }
  // Longer paths come first, then earlier creation. Each entry has its own created number, so the
  // order is fully determined although std::sort is not stable.
  std::sort(picked.begin(), picked.end(), [](const Stored* a, const Stored* b) {
    if (a->cookie.path.size() != b->cookie.path.size()) {
      return a->cookie.path.size() > b->cookie.path.size();
    }
    return a->created < b->created;
  });
  std::string header;
  for (const Stored* s : picked) {
    if (!header.empty()) header += "; ";
    header += s->cookie.name + "=" + s->cookie.value;
  }
  if (header.empty() || !is_cookie_text(header)) return std::nullopt;
  return header;
}

// url is taken by value because the coroutine can suspend while the store is read, and a view
// might outlive its text. The store's own error is replaced by the fixed message.
boost::asio::awaitable<Result<std::optional<std::string>>> request_cookie_header(CookieStore& store,
                                                                                 std::string url,
                                                                                 std::int64_t now) {
  auto cookies = co_await store.all_cookies();
  if (!cookies) co_return Err(Error("cannot read session cookies"));
  co_return cookie_header_for(*cookies, url, now);
}

Status save_response_cookies(CookieStore& store, std::string_view url,
                             const std::vector<http::Header>& headers, std::int64_t now) {
  auto parts = url_parts(url);
  if (!parts) return {};
  for (const http::Header& h : headers) {
    if (!util::ascii_iequals(h.name, "set-cookie")) continue;
    auto parsed = parse_set_cookie(h.value);
    if (!parsed) continue;
    WebCookie c = std::move(parsed->cookie);
    if (parsed->has_domain) {
      // Compared in stripped, lower-case form, but c.domain keeps the header's spelling for the
      // store. A foreign Domain drops this one cookie and the loop goes on.
      if (!cookie_domain_matches(parts->host, strip_domain(c.domain))) continue;
    } else {
      c.domain = parts->host;
      c.host_only = true;
    }
    if (!parsed->has_path) c.path = default_cookie_path(parts->path);
    // Domain and path must be settled before this point, so that a delete names the same cookie a
    // set would have written.
    Status handed = is_expired(c, now) ? store.delete_cookie(c) : store.set_cookie(c);
    if (!handed) return Err(Error("cannot update session cookies"));
  }
  return {};
}

// Expires holds wall-clock time, so a monotonic clock could not be compared with it.
std::int64_t cookie_clock_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace korvel::http_bridge
