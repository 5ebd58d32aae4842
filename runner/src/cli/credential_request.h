// The one way the command handlers put a credential on a request of their own.
// (The cloud module's runner and REST clients make the same check, through
// the same http::require_secure_or_loopback, before each request they send.)
#pragma once

#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "util/result.h"

namespace korvel::cli {

// Sets the header `name` to `secret` once the request's URL is one a secret
// may travel to: https, or http to a loopback host, judged on the parsed
// authority. Otherwise the request is left without it and the refusal names
// the request ("{METHOD} {url without user part or query}"), cause the URL
// check's message.
Status attach_credential(http::Request& request, std::string_view name, std::string secret);

}  // namespace korvel::cli
