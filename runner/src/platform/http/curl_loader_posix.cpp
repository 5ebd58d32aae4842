// libcurl, loaded when the first HTTP client needs it.
//
// Linked at build time, libcurl made every korvel process load and relocate it
// and about thirty libraries behind it (TLS, Kerberos, LDAP, SSH, IDN, ...)
// before main: most of the CPU time of `korvel --help`, and of every command
// that never talks HTTP. Debian ships no static archives for most of those
// dependencies, so the library is opened with dlopen on first use instead. The
// definitions below stand in for libcurl's entry points (with its own
// prototypes from <curl/curl.h>) and forward to the loaded library; without
// it, calls fail the way libcurl reports a failed initialisation.
#include "platform/http/curl_loader.h"
#include "platform/http/curl_library.h"

#include <curl/curl.h>

#include <cstdarg>
#include <string>
#include <type_traits>

namespace korvel::platform::http {

struct CurlApi {
  std::string load_error;  // empty once loaded
#define KORVEL_CURL_FN(ret, name, params, args, fallback) ret(*name) params = nullptr;
#define KORVEL_CURL_VA(ret, name, params) ret(*name) params = nullptr;
#include "platform/http/curl_functions.inc"
#undef KORVEL_CURL_FN
#undef KORVEL_CURL_VA
};

namespace {

CurlApi load_curl() {
  CurlApi api;
  std::string why;
  void* lib = open_curl_library(why);
  if (!lib) {
    api.load_error = std::move(why);
    return api;
  }
  std::string missing;
  auto resolve = [&](auto& fn, const char* symbol) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(curl_library_symbol(lib, symbol));
    if (!fn && missing.empty()) missing = symbol;
  };
#define KORVEL_CURL_FN(ret, name, params, args, fallback) resolve(api.name, #name);
#define KORVEL_CURL_VA(ret, name, params) resolve(api.name, #name);
#include "platform/http/curl_functions.inc"
#undef KORVEL_CURL_FN
#undef KORVEL_CURL_VA
  if (!missing.empty()) {
    // An older libcurl than the headers: use none of it rather than half.
    api = CurlApi();
    api.load_error = std::string(kCurlLibraryName) + " lacks " + missing;
  }
  return api;
}

// The option setters take one argument after the option, whose type the
// option's number range names (libcurl reads it the same way): forwarded with
// that type, the call stays well-defined.
template <typename Ret, typename Handle, typename Option>
Ret forward_option(Ret (*fn)(Handle, Option, ...), Handle h, Option option, va_list ap) {
  switch (static_cast<long>(option) / 10000 * 10000) {
    case CURLOPTTYPE_LONG:
      return fn(h, option, va_arg(ap, long));
    case CURLOPTTYPE_OFF_T:
      return fn(h, option, va_arg(ap, curl_off_t));
    case CURLOPTTYPE_FUNCTIONPOINT:
      return fn(h, option, va_arg(ap, void (*)()));
    default:  // object, string, list and callback-data pointers, blobs
      return fn(h, option, va_arg(ap, void*));
  }
}

}  // namespace

// The table of entry points, loaded once, on the first call from any thread;
// never unloaded.
const CurlApi& curl_api() {
  static const CurlApi api = load_curl();
  return api;
}

std::optional<std::string> curl_load_failure() {
  const CurlApi& api = curl_api();
  if (api.load_error.empty()) return std::nullopt;
  return api.load_error;
}

}  // namespace korvel::platform::http

extern "C" {

#define KORVEL_CURL_FN(ret, name, params, args, fallback) \
  ret name params {                                       \
    auto fn = korvel::platform::http::curl_api().name;    \
    if (!fn) return fallback;                             \
    return fn args;                                       \
  }
#define KORVEL_CURL_VA(ret, name, params)
#include "platform/http/curl_functions.inc"
#undef KORVEL_CURL_FN
#undef KORVEL_CURL_VA

// curl's header fixes these signatures, an enum before the "...": clang
// warns that va_start on a parameter whose type is promoted is undefined,
// which for an enum of int width on this ABI it is not.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  auto fn = korvel::platform::http::curl_api().curl_easy_setopt;
  if (!fn) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc = korvel::platform::http::forward_option(fn, curl, option, ap);
  va_end(ap);
  return rc;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  auto fn = korvel::platform::http::curl_api().curl_multi_setopt;
  if (!fn) return CURLM_INTERNAL_ERROR;
  va_list ap;
  va_start(ap, option);
  CURLMcode rc = korvel::platform::http::forward_option(fn, multi, option, ap);
  va_end(ap);
  return rc;
}

// Every CURLINFO takes a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  auto fn = korvel::platform::http::curl_api().curl_easy_getinfo;
  if (!fn) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = fn(curl, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

#ifdef __clang__
#pragma clang diagnostic pop
#endif

}  // extern "C"
