// Text from the cloud on its way to a person's terminal: the command line's
// name for the one escaping helper (util/text.h), which the daemon's log uses
// for an agent's output too.
#pragma once

#include "util/text.h"

namespace korvel::cli {

using util::terminal_safe;

}  // namespace korvel::cli
