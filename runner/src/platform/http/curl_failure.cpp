/*
 * Sorts libcurl result codes into the few failure kinds and pairs each kind with a readable
 * message.
 */
#include "platform/http/curl_failure.h"

namespace korvel::platform::http::detail {

FailureKind failure_kind_of(CURLcode code) {
  switch (code) {
    // A connect that runs out of time also ends with this code, so it counts as Timeout, not
    // Connect.
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::Timeout;
    // Establishing the connection: name resolution, TCP connect, proxy, TLS.
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
    case CURLE_PROXY:
      return FailureKind::Connect;
    case CURLE_FILESIZE_EXCEEDED:
      return FailureKind::BodyTooLarge;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return FailureKind::InvalidRequest;
    default:
      // Any code not listed lands here, for example CURLE_RECV_ERROR from a dropped connection,
      // and so would CURLE_OK: call this only for failures.
      return FailureKind::Network;
  }
}

Failure failure_from_curl(CURLcode code, const char* detail) {
  Failure f;
  f.kind = failure_kind_of(code);
  // The null test must precede the dereference; a null or empty detail falls back to curl's
  // generic text.
  f.message = detail && *detail ? detail : curl_easy_strerror(code);
  return f;
}

}  // namespace korvel::platform::http::detail
