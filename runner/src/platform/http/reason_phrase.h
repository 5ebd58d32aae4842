// Standard reason phrases of HTTP status codes (curl hands over only the number).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/http_namespace.h"

namespace korvel::platform::http {

// The registered reason phrase of `status` ("Not Found" for 404), or empty text
// when the code has none.
std::string_view reason_phrase(std::uint16_t status);

// "404 Not Found"; a code without a phrase gives "599 <unknown status code>".
std::string status_line_text(std::uint16_t status);

}  // namespace korvel::platform::http
