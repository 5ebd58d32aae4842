#include <unistd.h>

#include "platform/identity.h"

namespace korvel::platform {

bool running_as_root() { return ::geteuid() == 0; }

}  // namespace korvel::platform
