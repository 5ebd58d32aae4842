// The part of config.toml the daemon acts on. It takes the file once, at its
// start (what it learns later comes over its pipe), so a save that changes
// only what it does not read has no reason to restart it and fail the work
// it has in hand.
//
// The daemon reads the whole [daemon] section, every [[runner]] block but the
// program sections of the other agent kinds (a runner consults only the one
// of its own kind), every [[workdir]] block, and of [cli] the token (a
// machine token signs it in; runs refresh their context file with it) and
// the workspace slug (that refresh's workspace). The rest is the command
// line's alone: [cli].default_project, and the file's version, which is kept
// and written back whatever its value.
#pragma once

#include "config/config.h"

namespace korvel::config {

// `config` with everything the daemon does not read set to its default, so
// that two configurations the daemon would run alike compare equal.
Config daemon_read_part(Config config);

// Whether a daemon that took `running` would act differently on `saved`.
bool daemon_reads_differ(const Config& running, const Config& saved);

}  // namespace korvel::config
