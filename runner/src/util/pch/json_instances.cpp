// The one unit that compiles the instantiations json_instances.h declares
// extern. It is the shared precompiled header's own unit, so everything built
// against that header links it.
#include "util/pch/json_instances.h"

KORVEL_JSON_INSTANCES()
