#include "platform/http/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <optional>

#include "util/text.h"

namespace korvel::http {
namespace urls = boost::urls;

namespace {

std::optional<std::uint16_t> effective_port(const urls::url_view& u) {
  if (u.has_port() && !u.port().empty()) {
    // A port above 65535 does not fit; such a URL is not of any usable origin.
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
      return 0;
  }
}

}  // namespace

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
  auto parsed = urls::parse_absolute_uri(url);
  if (!parsed) {
    return Err(Error::format("invalid URL \"{}\": {}", url, parsed.error().message()));
  }
  const urls::url_view& u = *parsed;
  if (!u.has_authority() || u.encoded_host().empty()) {
    return Err(Error::format("URL \"{}\" has no host", url));
  }
  switch (u.scheme_id()) {
    case urls::scheme::https:
      return {};
    case urls::scheme::http: {
      std::string host = u.host();
      if (is_loopback_host(host)) return {};
      return Err(Error::format(
          "refusing to send credentials over cleartext http:// to {}; use https://", host));
    }
    default:
      return Err(
          Error::format("URL must use https:// (or http:// to a loopback host), got {}", url));
  }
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
  auto pa = urls::parse_absolute_uri(a);
  auto pb = urls::parse_absolute_uri(b);
  if (!pa || !pb) return false;
  if (util::ascii_lower(pa->scheme()) != util::ascii_lower(pb->scheme())) return false;
  if (pa->has_authority() != pb->has_authority()) return false;
  if (util::ascii_lower(pa->host()) != util::ascii_lower(pb->host())) return false;
  auto porta = effective_port(*pa);
  auto portb = effective_port(*pb);
  return porta && portb && *porta == *portb;
}

}  // namespace korvel::http
