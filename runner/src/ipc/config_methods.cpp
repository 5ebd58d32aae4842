#include "ipc/config_methods.h"

#include <optional>

#include "config/config_error.h"
#include "config/config_file.h"
#include "config/config_json.h"
#include "config/json_patch.h"
#include "config/mutate.h"
#include "config/validate.h"

namespace korvel::ipc {

Result<nlohmann::json> read_config_json(const config::Paths& paths) {
  TRY_ASSIGN(config::Config loaded, config::load_config(paths));
  return config::config_to_json_value(loaded);
}

Result<std::variant<config::Config, RpcError>> update_config_file(const config::Paths& paths,
                                                                  const nlohmann::json& patch) {
  std::optional<config::ConfigError> refused;
  auto change = [&](config::Config& loaded) -> Status {
    TRY(config::apply_config_patch(loaded, patch));
    // Checked here rather than left to the lock's own check, so the client
    // learns which rule its patch broke, as a refusal of its request.
    refused = config::validate_config(loaded);
    if (refused) return Err(Error("configuration refused"));
    return {};
  };
  auto saved = config::mutate_config(paths, change);
  if (refused) {
    RpcError refusal{kInvalidRequestCode, config::invalid_config_error(*refused).message()};
    return std::variant<config::Config, RpcError>(std::move(refusal));
  }
  if (!saved.ok()) return Err(std::move(saved).error());
  return std::variant<config::Config, RpcError>(std::move(saved).value());
}

}  // namespace korvel::ipc
