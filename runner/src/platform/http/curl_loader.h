// On Linux libcurl is opened on first use rather than linked (see
// curl_loader_posix.cpp), so commands that never send a request do not pay for
// loading it; the Windows build links it (curl_loader_win.cpp).
#pragma once

#include <optional>
#include <string>

namespace korvel::platform::http {

// Why libcurl could not be loaded ("libcurl.so.4: cannot open shared object
// file: ..."); nothing once it is loaded. Loads it on the first call. Always
// nothing on Windows.
std::optional<std::string> curl_load_failure();

}  // namespace korvel::platform::http
