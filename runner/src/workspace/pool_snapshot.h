// What a pool reports of itself to the daemon's status and a runner's long poll.
#pragma once

#include "model/pool_snapshot.h"

namespace korvel::workspace {

// The shared definition, which the daemon's status and the long poll report as
// they get it.
using model::ConfigChangeAction;
using model::PoolConfigChange;
using model::PoolSnapshot;

}  // namespace korvel::workspace
