#include "platform/http/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "util/text.h"

namespace korvel::platform::http {
namespace urls = boost::urls;

namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct CurlTextDeleter {
  void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

std::optional<std::string> curl_part(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(h, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  CurlText text(raw);
  return std::string(text.get());
}

// Boost.URL's port of `u`, the scheme's default when none is given; nullopt for
// one that does not fit 16 bits.
std::optional<std::uint16_t> boost_port(const urls::url_view& u) {
  if (u.has_port() && !u.port().empty()) {
    if (u.port_number() == 0 && u.port().find_first_not_of('0') != urls::string_view::npos) {
      return std::nullopt;
    }
    return u.port_number();
  }
  switch (u.scheme_id()) {
    case urls::scheme::http:
      return 80;
    case urls::scheme::https:
      return 443;
    default:
      return std::nullopt;
  }
}

// The same host in both readings: letter case aside, and IPv6 literals compared
// as addresses (curl writes them in their short form).
bool same_host(std::string_view a, std::string_view b) {
  auto unbracket = [](std::string_view h) -> std::optional<std::string_view> {
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
    return std::nullopt;
  };
  auto va = unbracket(a);
  auto vb = unbracket(b);
  if (va && vb) {
    auto pa = urls::parse_ipv6_address(*va);
    auto pb = urls::parse_ipv6_address(*vb);
    return pa && pb && *pa == *pb;
  }
  return util::ascii_iequals(a, b);
}

}  // namespace

// A refused URL is often one the user pasted, and error texts end up in logs.
std::string redacted_url(std::string_view url) {
  const std::size_t tail = url.find_first_of("?#");
  std::string_view head = url.substr(0, tail);
  std::string out;
  if (std::size_t slashes = head.find("//"); slashes != std::string_view::npos) {
    const std::size_t start = slashes + 2;
    const std::size_t end = std::min(head.find_first_of("/\\", start), head.size());
    std::string_view authority = head.substr(start, end - start);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out.append(head.substr(0, start)).append("…");
      head = head.substr(start + at);
    }
  }
  out.append(head);
  if (tail != std::string_view::npos) out.append(1, url[tail]).append("…");
  return out;
}

namespace {

Result<UrlAuthority> parse_authority(std::string_view url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> h(curl_url());
  if (!h) return Err(Error("out of memory parsing a URL"));
  const std::string text(url);
  if (text.find('\0') != std::string::npos) {
    return Err(Error("invalid URL: it holds a NUL byte"));
  }
  // Any scheme is read: what a URL says must not depend on the protocols the
  // library was built with (the Windows build's speaks HTTP alone); the scheme
  // is judged by the checks that follow.
  if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return Err(Error::format("invalid URL \"{}\": {}", redacted_url(url), curl_url_strerror(rc)));
  }
  auto scheme = curl_part(h.get(), CURLUPART_SCHEME);
  auto host = curl_part(h.get(), CURLUPART_HOST);
  auto port = curl_part(h.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty())
    return Err(Error::format("URL \"{}\" has no host", redacted_url(url)));

  UrlAuthority out;
  out.scheme = util::ascii_lower(*scheme);
  out.host = std::move(*host);
  if (port) {
    unsigned long n = 0;
    for (char c : *port) {
      if (c < '0' || c > '9' || (n = n * 10 + static_cast<unsigned long>(c - '0')) > 65535) {
        return Err(Error::format("URL \"{}\" has an invalid port", redacted_url(url)));
      }
    }
    out.port = static_cast<std::uint16_t>(n);
  }

  // The second reading: redirects are resolved with Boost.URL, and no check may
  // ever look at another host than the one curl sends to.
  auto parsed = urls::parse_absolute_uri(url);
  const std::string boost_host =
      parsed && parsed->has_authority() ? std::string(parsed->host()) : std::string();
  if (!parsed || !same_host(boost_host, out.host)) {
    return Err(Error::format("URL \"{}\" is ambiguous: its host reads as \"{}\" or as \"{}\"",
                             redacted_url(url), out.host, boost_host));
  }
  auto bport = boost_port(*parsed);
  if ((out.scheme == "http" || out.scheme == "https") && (!bport || *bport != out.port)) {
    return Err(Error::format("URL \"{}\" is ambiguous: its port reads as {} or as {}",
                             redacted_url(url), out.port,
                             bport ? std::to_string(*bport) : "invalid"));
  }
  return out;
}

// The authorities of the URLs read last. A daemon sends to a few URLs over and
// over (each runner's poll, one cloud's API), every request is checked more than
// once on its way (the credential rule, the client's own check), and the two
// complete parses of a check were the costliest part of an idle runner's poll
// outside curl. A reading depends on the text alone, so a text read once is not
// read again; only accepted texts are kept, and the table is emptied when full,
// since sessions come and go and leave their URLs behind.
class AuthorityMemo {
 public:
  std::optional<UrlAuthority> find(std::string_view url) {
    std::lock_guard lock(m_);
    auto it = known_.find(url);
    if (it == known_.end()) return std::nullopt;
    return it->second;
  }
  void add(std::string_view url, const UrlAuthority& a) {
    std::lock_guard lock(m_);
    if (known_.size() >= kCapacity) known_.clear();
    known_.emplace(std::string(url), a);
  }

 private:
  static constexpr std::size_t kCapacity = 256;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::mutex m_;
  std::unordered_map<std::string, UrlAuthority, Hash, std::equal_to<>> known_;
};

AuthorityMemo& authority_memo() {
  static AuthorityMemo* memo = new AuthorityMemo();  // used by threads that outlive statics
  return *memo;
}

}  // namespace

Result<UrlAuthority> url_authority(std::string_view url) {
  if (std::optional<UrlAuthority> known = authority_memo().find(url)) return std::move(*known);
  auto parsed = parse_authority(url);
  if (parsed) authority_memo().add(url, *parsed);
  return parsed;
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (auto v4 = urls::parse_ipv4_address(host)) {
    return (v4->to_uint() >> 24) == 127;
  }
  if (auto v6 = urls::parse_ipv6_address(host)) {
    if (v6->is_loopback()) return true;
    if (v6->is_v4_mapped()) return v6->to_bytes()[12] == 127;
    return false;
  }
  return util::ascii_lower(host) == "localhost";
}

Status require_secure_or_loopback(std::string_view url) {
  TRY_ASSIGN(UrlAuthority a, url_authority(url));
  if (a.scheme == "https") return {};
  if (a.scheme == "http") {
    if (is_loopback_host(a.host)) return {};
    return Err(Error::format(
        "refusing to send credentials over cleartext http:// to {}; use https://", a.host));
  }
  return Err(Error::format("URL must use https:// (or http:// to a loopback host), got {}",
                           redacted_url(url)));
}

std::string encode_path_segment(std::string_view value) {
  if (value == "." || value == "..") {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) out += "%2E";
    return out;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

bool same_origin(std::string_view a, std::string_view b) {
  auto pa = url_authority(a);
  auto pb = url_authority(b);
  if (!pa || !pb) return false;
  return pa->scheme == pb->scheme && same_host(pa->host, pb->host) && pa->port == pb->port;
}

}  // namespace korvel::platform::http
