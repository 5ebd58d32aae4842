/*
 * Builds errors for failed configuration changes by placing the caller's text in a fixed sentence,
 * without quoting or shortening it here: err_resolving_path("a", "denied") reads "resolving path
 * a: denied".
 */
#include "cli/config_error_texts.h"

namespace korvel::cli {

Error err_no_runner_named(std::string_view name) {
  return Error::format("no runner named {} in config.toml", name);
}

Error err_managed_config_invalid(std::string_view validation) {
  return Error::format("managed config failed validation: {}", validation);
}

Error err_invalid_config_after_add(std::string_view validation) {
  return Error::format("invalid config after add: {}", validation);
}

Error err_resolving_path(std::string_view path, std::string_view os_error) {
  return Error::format("resolving path {}: {}", path, os_error);
}

Error err_resolving_worktrees_dir(std::string_view path, std::string_view os_error) {
  return Error::format("resolving worktrees_dir {}: {}", path, os_error);
}

}  // namespace korvel::cli
