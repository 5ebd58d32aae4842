// Program versions as numbers; the daemon's update swap shares them, so they
// live in util.
#pragma once

#include "util/version_core.h"

namespace korvel::cli {

using util::parse_version_core;
using util::VersionCore;

}  // namespace korvel::cli
