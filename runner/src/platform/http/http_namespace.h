// The HTTP layer lives in korvel::platform::http, as its folder says. The
// areas above the platform know it by its short name korvel::http.
#pragma once

namespace korvel::platform::http {}

namespace korvel {
namespace http = platform::http;
}  // namespace korvel
