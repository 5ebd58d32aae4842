#include "cli/credential_request.h"

#include <fmt/format.h>

#include "platform/http/url.h"

namespace korvel::cli {

Status attach_credential(http::Request& request, std::string_view name, std::string secret) {
  if (Status safe = http::require_secure_or_loopback(request.url); !safe.ok())
    return Err(std::move(safe).error().context(
        fmt::format("{} {}", request.method, http::redacted_url(request.url))));
  request.header(std::string(name), std::move(secret));
  return {};
}

}  // namespace korvel::cli
