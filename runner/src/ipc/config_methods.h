// The two configuration methods of the socket, over config.toml itself.
//
// Both read the file afresh (never the daemon's start-up copy). An update
// runs under the configuration lock, the same read-modify-write that every
// command uses, so a change another writer saves meanwhile is never lost, and
// a patch that leaves the configuration invalid is refused before anything is
// written. Both block the calling thread: run them with async::spawn_blocking.
#pragma once

#include <nlohmann/json.hpp>
#include <variant>

#include "config/config.h"
#include "config/paths.h"
#include "ipc/rpc_error.h"
#include "util/result.h"

namespace korvel::ipc {

// config.toml as its JSON form ("reading config at {}" / "parsing {}").
Result<nlohmann::json> read_config_json(const config::Paths& paths);

// The configuration as saved, or the refusal to send back (400, "invalid
// config: …" with the first broken rule). Failures (500): the file cannot be
// read or parsed, the merged value does not decode (e.g. "missing field
// `daemon`"), the lock or the save fails.
Result<std::variant<config::Config, RpcError>> update_config_file(const config::Paths& paths,
                                                                  const nlohmann::json& patch);

}  // namespace korvel::ipc
