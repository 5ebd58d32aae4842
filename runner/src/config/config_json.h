// The JSON form of the configuration that the daemon's IPC methods exchange.
//
// Objects are key-sorted (nlohmann::json's own order), absent optional values and
// an empty keep_paths are left out, null is never written. Reading applies the
// rules of the TOML readers, and gives the same messages, without positions; a
// JSON null means absent for optional keys and is an invalid type elsewhere.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <vector>

#include "config/config.h"
#include "util/result.h"

namespace korvel::config {

// Fails only on a path that is not UTF-8 ("path contains invalid UTF-8 characters").
Result<nlohmann::json> config_to_json_value(const Config& config);

// The reverse of config_to_json_value.
Result<Config> config_from_json_value(const nlohmann::json& value);

// Readers of the document's members.
Result<DaemonConfig> deserialize_daemon_config_json(const nlohmann::json& value);
// null gives no section.
Result<std::optional<CliSection>> deserialize_cli_section_json(const nlohmann::json& value);
Result<std::vector<RunnerConfig>> deserialize_runner_config_json(const nlohmann::json& value);
Result<std::vector<WorkdirConfig>> deserialize_workdir_config_json(const nlohmann::json& value);

}  // namespace korvel::config
