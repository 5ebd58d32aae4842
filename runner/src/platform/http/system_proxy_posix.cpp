#include "platform/http/system_proxy.h"

namespace korvel::platform::http {

// Linux has no system proxy setting besides the variables curl reads.
const ProxySetting* system_proxy_for(std::string_view) { return nullptr; }

}  // namespace korvel::platform::http
