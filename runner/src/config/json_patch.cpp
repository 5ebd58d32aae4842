#include "config/json_patch.h"

#include <nlohmann/json.hpp>

#include "config/config_json.h"

namespace korvel::config {

void merge_json_patch(nlohmann::json& target, const nlohmann::json& patch) {
  if (!target.is_object() || !patch.is_object()) {
    target = patch;
    return;
  }
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    merge_json_patch(target[it.key()], it.value());
  }
}

Status apply_config_patch(Config& config, const nlohmann::json& patch) {
  TRY_ASSIGN(nlohmann::json merged, config_to_json_value(config));
  merge_json_patch(merged, patch);
  TRY_ASSIGN(Config updated, config_from_json_value(merged));
  config = std::move(updated);
  return {};
}

}  // namespace korvel::config
