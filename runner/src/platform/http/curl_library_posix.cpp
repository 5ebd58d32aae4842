/*
 * Opens libcurl and looks up its symbols through the dynamic loader.
 */
#include <dlfcn.h>

#include "platform/http/curl_library.h"

namespace korvel::platform::http {

// The soname the build was made against (libcurl4-openssl-dev).
const char* const kCurlLibraryName = "libcurl.so.4";

void* open_curl_library(std::string& error) {
  // RTLD_NOW binds undefined functions here, so an unresolvable one fails the load instead of a
  // later call.
  void* lib = ::dlopen(kCurlLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    error = why ? why : std::string("cannot load ") + kCurlLibraryName;
  }
  return lib;
}

void* curl_library_symbol(void* library, const char* symbol) { return ::dlsym(library, symbol); }

}  // namespace korvel::platform::http
