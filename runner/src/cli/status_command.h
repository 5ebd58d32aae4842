// `korvel status`: the daemon's service as the service manager reports it, and
// the running daemon's own status over its socket. Never fails for an
// unreachable service or daemon: it says what it found.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cli/handler_table.h"
#include "config/config.h"
#include "ipc/status_snapshot.h"
#include "util/time.h"

namespace korvel::cli {

// The bound on the status call: a daemon that accepts and never answers does
// not hold the command.
inline constexpr std::chrono::seconds kStatusCallLimit{5};

// "just now", "{s}s ago", "{m}m ago", "{h}h ago", "{d}d ago".
std::string relative_time(util::Timestamp then, util::Timestamp now);
// The line under a pool for a change of the clone's configuration the pool
// put back or kept as the user's: the key's name, never its value.
std::string pool_config_change_line(const ipc::PoolConfigChange& change, util::Timestamp now);

// At most one "  update: …" line (with its line feed), or nothing.
std::string update_advisory_line(const ipc::UpdateAdvisory& update);

// The human layout of a snapshot (print_status), times relative to `now`.
// `configured` are the [[runner]] blocks of config.toml: each one the daemon
// does not run (added by hand after it started, never activated) is listed
// after its runners with what starts it.
std::string status_text(const ipc::StatusSnapshot& snapshot, util::Timestamp now,
                        const std::vector<config::RunnerConfig>& configured = {});

// {"daemon": snapshot or null, "service": text}, members sorted at every
// depth, two-space indentation, with its line feed.
std::string status_json(const std::optional<ipc::StatusSnapshot>& snapshot,
                        const std::string& service);

void install_status_handler(HandlerTable& table);

}  // namespace korvel::cli
