// The rule for a cloud URL that a command is about to send credentials to:
// https, or cleartext http to this machine only.
#pragma once

#include <string_view>

#include "util/result.h"

namespace korvel::cli {

// Accepts an https URL, and an http URL whose host is this machine ("localhost",
// a 127/8 address, "::1"), the latter with a logged warning "using cleartext
// http:// to {host} — only suitable for development". The host is judged from
// the same parse the HTTP layer sends with, so "http://localhost:1@evil.example"
// is a URL of evil.example. Refusals:
//   "refusing to enroll over cleartext http:// to non-localhost ({host}); use https://"
//   "cloud URL must start with https:// (or http:// for localhost), got {url}"
//   "cloud URL {url} is not a valid URL" (an https:// text that does not parse)
Status validate_cloud_url(std::string_view url);

}  // namespace korvel::cli
