// Readers of the document root, [daemon] and [cli].
#include "config/record_read.h"
#include "config/value_read.h"

namespace korvel::config::detail {

// Walks the entries once and returns at the first bad value. A key that matches no branch is
// skipped, and a field whose key does not occur keeps the default of DaemonConfig. Required keys
// are checked after the loop, so a bad value is reported before a missing key.
Result<DaemonConfig> read_daemon_config(const DocValue& value) {
  TRY(expect_table(value, "struct DaemonConfig"));
  DaemonConfig daemon;
  // A flag is needed because an empty cloud_url is accepted and cannot stand for a missing one.
  bool has_cloud_url = false;
  for (const auto& [key, v] : value.entries()) {
    if (key == "cloud_url") {
      TRY_ASSIGN(daemon.cloud_url, read_string(v));
      has_cloud_url = true;
    } else if (key == "dev_machine_id") {
      TRY_ASSIGN(daemon.dev_machine_id, read_optional_uuid(v));
    } else if (key == "log_level") {
      TRY_ASSIGN(daemon.log_level, read_string(v));
    } else if (key == "log_retention_days") {
      TRY_ASSIGN(daemon.log_retention_days, read_u32(v));
    } else if (key == "agent_observability_v1") {
      TRY_ASSIGN(daemon.agent_observability_v1, read_bool(v));
    } else if (key == "auto_update") {
      TRY_ASSIGN(daemon.auto_update, read_bool(v));
    }
  }
  if (!has_cloud_url) return missing_field("cloud_url", value);
  return daemon;
}

Result<std::optional<CliSection>> read_cli_section(const DocValue& value) {
  // Has to come before expect_table, which would refuse a null.
  if (value.is_null()) return std::optional<CliSection>();
  TRY(expect_table(value, "struct CliSection"));
  CliSection cli;
  for (const auto& [key, v] : value.entries()) {
    if (key == "token") {
      TRY_ASSIGN(cli.token, read_optional_string(v));
    } else if (key == "workspace_slug") {
      TRY_ASSIGN(cli.workspace_slug, read_optional_string(v));
    } else if (key == "default_project") {
      TRY_ASSIGN(cli.default_project, read_optional_string(v));
    }
  }
  // Returned even when no key matched: a bare [cli] header gives a present, empty section.
  return std::optional<CliSection>(std::move(cli));
}

Result<Config> read_config(const DocValue& value) {
  TRY(expect_table(value, "struct Config"));
  Config config;
  // Version 0 is a legal value, so the number itself cannot tell whether the key was there.
  bool has_version = false, has_daemon = false;
  for (const auto& [key, v] : value.entries()) {
    if (key == "version") {
      TRY_ASSIGN(config.version, read_u32(v));
      has_version = true;
    } else if (key == "daemon") {
      TRY_ASSIGN(config.daemon, read_daemon_config(v));
      has_daemon = true;
    } else if (key == "runner") {
      TRY_ASSIGN(config.runner, read_runner_list(v));
    } else if (key == "workdir") {
      TRY_ASSIGN(config.workdir, read_workdir_list(v));
    } else if (key == "cli") {
      TRY_ASSIGN(config.cli, read_cli_section(v));
    }
  }
  // An empty document lacks both keys and reports `version`, as this check is first.
  if (!has_version) return missing_field("version", value);
  if (!has_daemon) return missing_field("daemon", value);
  return config;
}

}  // namespace korvel::config::detail
