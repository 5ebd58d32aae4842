#include "platform/http/curl_library.h"
#include "platform/unsupported.h"

namespace korvel::platform::http {

const char* const kCurlLibraryName = "libcurl";

// Without a libcurl every HTTP call fails as a failed initialisation, with
// this as the reason.
void* open_curl_library(std::string& error) {
  error = not_supported_yet("HTTP").message();
  return nullptr;
}

void* curl_library_symbol(void*, const char*) { return nullptr; }

}  // namespace korvel::platform::http
