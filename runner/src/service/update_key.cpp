// The update signing key of this build. A weak definition: a program linked
// with a key of its own (the test build's) replaces it.
#include "service/signature.h"

#ifndef KORVEL_UPDATE_PUBLIC_KEY
#error "KORVEL_UPDATE_PUBLIC_KEY must be set by the build"
#endif

namespace korvel::service {

[[gnu::weak]] std::string_view built_in_update_key() { return KORVEL_UPDATE_PUBLIC_KEY; }

}  // namespace korvel::service
