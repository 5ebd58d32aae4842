/*
 * Reads and edits the [cli] table, the cloud address and the dev-machine id held in config.toml.
 * The readers work on a configuration loaded once through load_config_if_present and treat a
 * missing file or table as no value. The writers pass a lambda to the mutate functions, which run
 * it on the configuration to be saved; an error returned from the lambda abandons the edit. The
 * two writers that store a token can start a new file.
 */
#include "cli/cli_settings.h"

#include <filesystem>
#include <system_error>

#include "cli/handler_support.h"
#include "config/config_file.h"
#include "config/mutate.h"

namespace korvel::cli {
namespace {

// Makes the table on first use, so a writer can set one key in a file that has no [cli] yet. The
// reference points into c and must not outlive it.
config::CliSection& cli_section(config::Config& c) {
  if (!c.cli) c.cli.emplace();
  return *c.cli;
}

// The cloud check every [cli] writer makes before it stores a credential.
Status bind_cloud(config::Config& c, const std::string& cloud_url) {
  // Addresses are compared as exact text, so a trailing slash alone makes two clouds differ. An
  // empty saved address passes and is then filled in, which makes this check an edit of c as well.
  if (!c.daemon.cloud_url.empty() && c.daemon.cloud_url != cloud_url)
    return Err(Error::format(
        "this host is already enrolled with cloud {} — refusing to overwrite [cli] for a "
        "different cloud {}",
        c.daemon.cloud_url, cloud_url));
  if (c.daemon.cloud_url.empty()) c.daemon.cloud_url = cloud_url;
  return {};
}

}  // namespace

bool is_machine_token(std::string_view token) { return token.starts_with(kMachineTokenPrefix); }

Result<std::optional<config::Config>> load_config_if_present(const config::Paths& paths) {
  if (!config_file_exists(paths)) return std::optional<config::Config>();
  TRY_ASSIGN(config::Config c, config::load_config(paths));
  return std::optional<config::Config>(std::move(c));
}

std::optional<std::string> cli_token(const std::optional<config::Config>& config) {
  if (!config || !config->cli) return std::nullopt;
  return config->cli->token;
}

std::optional<std::string> workspace_binding(const std::optional<config::Config>& config) {
  if (!config || !config->cli) return std::nullopt;
  return config->cli->workspace_slug;
}

Status check_cli_cloud_binding(const config::Paths& paths, const std::string& cloud_url,
                               const std::string& token) {
  auto saved = config::mutate_config_or_new(paths, cloud_url, [&](config::Config& c) -> Status {
    TRY(bind_cloud(c, cloud_url));
    cli_section(c).token = token;
    return {};
  });
  if (!saved.ok()) return Err(std::move(saved).error());
  return {};
}

Result<config::Config> store_cli_login(const config::Paths& paths, const std::string& cloud_url,
                                       const std::string& token, const std::string& workspace_slug,
                                       const util::Uuid& dev_machine_id) {
  auto saved = config::mutate_config_or_new(paths, cloud_url, [&](config::Config& c) -> Status {
    TRY(bind_cloud(c, cloud_url));
    // An unset id or an equal one passes. The test sits inside the lambda because the id may have
    // been set after the login read its own copy of the configuration.
    if (c.daemon.dev_machine_id && *c.daemon.dev_machine_id != dev_machine_id)
      return Err(Error(
          "[daemon].dev_machine_id changed while logging in — run `korvel auth login` again"));
    c.daemon.dev_machine_id = dev_machine_id;
    config::CliSection& cli = cli_section(c);
    cli.token = token;
    cli.workspace_slug = workspace_slug;
    return {};
  });
  return saved;
}

std::optional<util::Uuid> dev_machine_id(const std::optional<config::Config>& config) {
  if (!config) return std::nullopt;
  return config->daemon.dev_machine_id;
}

Status check_cloud_binding_allowed(const std::optional<config::Config>& config,
                                   const std::string& cloud_url) {
  if (!config) return {};
  // bind_cloud may fill in an empty address, so it runs on a copy that is then dropped; the
  // caller's configuration stays as read.
  config::Config c = *config;
  return bind_cloud(c, cloud_url);
}

Result<std::optional<config::Config>> clear_cli_token(const config::Paths& paths) {
  if (!config_file_exists(paths)) return std::optional<config::Config>();
  TRY_ASSIGN(config::Config saved, config::mutate_config(paths, [](config::Config& c) -> Status {
               // A file without a [cli] table has no token to drop, and the table isn't created
               // just for that.
               if (c.cli) c.cli->token.reset();
               return {};
             }));
  return std::optional<config::Config>(std::move(saved));
}

Status write_workspace_binding(const config::Paths& paths, const std::string& slug) {
  if (!config_file_exists(paths))
    return Err(
        Error("no config.toml — `korvel auth login` must write the CLI token before the workspace "
              "binding"));
  auto saved = config::mutate_config(paths, [&](config::Config& c) -> Status {
    // Only the slug changes and no credential is stored, so there is no cloud check.
    cli_section(c).workspace_slug = slug;
    return {};
  });
  if (!saved.ok()) return Err(std::move(saved).error());
  return {};
}

Status set_default_project(const config::Paths& paths, const std::string& value) {
  if (!config_file_exists(paths))
    return Err(Error("no config.toml — run `korvel auth login` before setting a default project"));
  auto saved = config::mutate_config(paths, [&](config::Config& c) -> Status {
    cli_section(c).default_project = value;
    return {};
  });
  if (!saved.ok()) return Err(std::move(saved).error());
  return {};
}

Result<util::Uuid> persist_dev_machine_id(const config::Paths& paths) {
  TRY_ASSIGN(config::Config saved, config::mutate_config(paths, [](config::Config& c) -> Status {
               // Choosing the id inside the locked edit lets two commands started together agree:
               // the second finds the id the first saved and keeps it.
               if (!c.daemon.dev_machine_id) c.daemon.dev_machine_id = util::Uuid::new_v4();
               return {};
             }));
  if (!saved.daemon.dev_machine_id)
    return Err(Error("dev_machine_id was not persisted to config.toml"));
  return *saved.daemon.dev_machine_id;
}

}  // namespace korvel::cli
