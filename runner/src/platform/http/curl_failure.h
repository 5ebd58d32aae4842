// Turning a curl result code into a Failure of the right kind.
#pragma once

#include <curl/curl.h>

#include "platform/http/failure.h"

namespace korvel::platform::http::detail {

FailureKind failure_kind_of(CURLcode code);

// `detail` is curl's error buffer for the transfer (may be empty); it is more
// precise than the code's generic text and is preferred.
Failure failure_from_curl(CURLcode code, const char* detail);

}  // namespace korvel::platform::http::detail
