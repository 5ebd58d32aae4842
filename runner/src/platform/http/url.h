// URL checks every caller that sends credentials or builds a path relies on.
// Hosts are taken from a real parse of the authority, never from text matching,
// so "http://localhost:1@evil.example" is a URL of evil.example. The parse that
// counts is curl's, the one that decides where a request really goes; a URL
// whose authority Boost.URL (which resolves redirects) reads differently is
// refused outright: Boost.URL 1.81 reads "http://127.0.0.1.evil.example/" as
// the host 127.0.0.1, curl as the whole name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/http_namespace.h"
#include "util/result.h"

namespace korvel::platform::http {

// Where a request to an absolute URL goes.
struct UrlAuthority {
  std::string scheme;      // lower case
  std::string host;        // as curl reads it; an IPv6 literal keeps its brackets
  std::uint16_t port = 0;  // the scheme's default when the URL gives none
};

// The authority of `url` as curl reads it. Fails when curl rejects the text,
// when it names no host, and when Boost.URL reads another host or port from it
// ("URL \"{url}\" is ambiguous: its host reads as {a} or as {b}"). Error texts
// show the URL without its user part, query and fragment ("https://h/p?…"):
// those may carry a password or a token.
Result<UrlAuthority> url_authority(std::string_view url);

// True for "localhost" (any letter case), any 127.0.0.0/8 address, "::1" and the
// IPv4-mapped form of a 127/8 address; brackets around an IPv6 literal are allowed.
// Other names that merely resolve to a loopback address are not trusted.
bool is_loopback_host(std::string_view host);

// `url` as an error text may show it: without the user part, the query and the
// fragment, which can carry a password or a token ("https://…@h/p?…"). Works
// on any text, a relative reference included.
std::string redacted_url(std::string_view url);

// Succeeds when credentials may travel to `url`: https, or http to a loopback
// host. Fails for anything else, including a text that is not an absolute URL;
// the error shows the URL as url_authority's errors do.
Status require_secure_or_loopback(std::string_view url);

// Percent-encodes `value` so that it stays exactly one path segment: everything
// except the unreserved characters (letters, digits, "-", ".", "_", "~") is
// encoded, and the dot segments "." and ".." are encoded too so that a server
// cannot read them as a step up the path.
std::string encode_path_segment(std::string_view value);

// Same scheme, host (letter case ignored) and port, a missing port counting as the
// scheme's default (80 for http, 443 for https), all as url_authority reads
// them. False when either fails url_authority.
bool same_origin(std::string_view a, std::string_view b);

}  // namespace korvel::platform::http
