// URL checks every caller that sends credentials or builds a path relies on.
// Hosts are taken from a real parse of the authority, never from text matching,
// so "http://localhost:1@evil.example" is a URL of evil.example.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace korvel::http {

// True for "localhost" (any letter case), any 127.0.0.0/8 address, "::1" and the
// IPv4-mapped form of a 127/8 address; brackets around an IPv6 literal are allowed.
// Other names that merely resolve to a loopback address are not trusted.
bool is_loopback_host(std::string_view host);

// Succeeds when credentials may travel to `url`: https, or http to a loopback
// host. Fails for anything else, including a text that is not an absolute URL.
Status require_secure_or_loopback(std::string_view url);

// Percent-encodes `value` so that it stays exactly one path segment: everything
// except the unreserved characters (letters, digits, "-", ".", "_", "~") is
// encoded, and the dot segments "." and ".." are encoded too so that a server
// cannot read them as a step up the path.
std::string encode_path_segment(std::string_view value);

// Same scheme, host (letter case ignored) and port, a missing port counting as the
// scheme's default (80 for http, 443 for https). False when either is not an
// absolute URL.
bool same_origin(std::string_view a, std::string_view b);

}  // namespace korvel::http
