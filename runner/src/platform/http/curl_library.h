// Opening libcurl at run time: what curl_loader_posix.cpp asks of the system.
#pragma once

#include <string>

namespace korvel::platform::http {

// The library's file name, for messages.
extern const char* const kCurlLibraryName;

// The loaded library, or nullptr with `error` set to why it could not be loaded.
void* open_curl_library(std::string& error);

// The address of `symbol` in the library, or nullptr.
void* curl_library_symbol(void* library, const char* symbol);

}  // namespace korvel::platform::http
