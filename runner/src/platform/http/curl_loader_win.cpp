#include "platform/http/curl_loader.h"

namespace korvel::platform::http {

// The Windows build links its own static libcurl: there is nothing to load,
// and nothing that can fail to.
std::optional<std::string> curl_load_failure() { return std::nullopt; }

}  // namespace korvel::platform::http
