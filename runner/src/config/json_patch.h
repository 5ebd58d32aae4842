// Changing the configuration with a JSON patch (the IPC `config_update` step).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "config/config.h"
#include "util/result.h"

namespace korvel::config {

// Merges `patch` into `target`: when both are objects each patch member is merged
// into the target's member of the same key (added when missing), other members
// stay; otherwise the target becomes the patch. Arrays are replaced whole, and a
// null is stored as null (it does not delete the key).
void merge_json_patch(nlohmann::json& target, const nlohmann::json& patch);

// config → JSON form → merge → read back; on success `config` is replaced, on
// failure it is unchanged and the first error is returned.
Status apply_config_patch(Config& config, const nlohmann::json& patch);

}  // namespace korvel::config
