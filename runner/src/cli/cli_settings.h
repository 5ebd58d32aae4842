// The readers and writers of the [cli] table and the dev-machine identity in
// config.toml, shared by the login, the runner commands and the REST commands.
//
// Every writer here goes through the locked read-modify-write of config.toml
// (config/mutate.h), so a login, a `runner add` and a daemon writing at the same
// time never lose one another's change.
#pragma once

#include <optional>
#include <string>

#include "cloud/machine_token.h"
#include "config/config.h"
#include "config/paths.h"
#include "util/result.h"
#include "util/uuid.h"

namespace korvel::cli {

using cloud::kMachineTokenPrefix;

bool is_machine_token(std::string_view token);

// config.toml as one command reads it, once, for all the readers below and
// the rest of the command: none when the file does not exist; a file that
// exists and does not load is that load error. Takes no lock. Only the locked
// read-modify-write (the writers below) reads the file again, under its lock.
Result<std::optional<config::Config>> load_config_if_present(const config::Paths& paths);

// [cli].token: none without a file, a [cli] table or a token.
std::optional<std::string> cli_token(const std::optional<config::Config>& config);

// The current workspace binding, [cli].workspace_slug (none without a file).
std::optional<std::string> workspace_binding(const std::optional<config::Config>& config);

// Stores `token` in [cli].token (keeping the other [cli] keys) once the host is
// known not to be bound to another cloud: a missing config.toml starts as a
// fresh one for `cloud_url`; an empty [daemon].cloud_url takes `cloud_url`; a
// different one fails with "this host is already enrolled with cloud {} —
// refusing to overwrite [cli] for a different cloud {}" and nothing is written.
Status check_cli_cloud_binding(const config::Paths& paths, const std::string& cloud_url,
                               const std::string& token);

// What a completed login leaves, in one locked write: the cloud check above,
// [cli].token and [cli].workspace_slug, and [daemon].dev_machine_id when the
// file has none. A dev-machine id that differs from the one the token was
// issued for (another writer set one meanwhile) fails, writing nothing.
// Returns the configuration as saved.
Result<config::Config> store_cli_login(const config::Paths& paths, const std::string& cloud_url,
                                       const std::string& token, const std::string& workspace_slug,
                                       const util::Uuid& dev_machine_id);

// [daemon].dev_machine_id (none without the file).
std::optional<util::Uuid> dev_machine_id(const std::optional<config::Config>& config);

// The cloud check alone, on the configuration read: fails as
// check_cli_cloud_binding would.
Status check_cloud_binding_allowed(const std::optional<config::Config>& config,
                                   const std::string& cloud_url);

// Removes [cli].token, keeping the other [cli] keys, and returns the
// configuration as saved. Nothing to do (none) when config.toml does not exist.
Result<std::optional<config::Config>> clear_cli_token(const config::Paths& paths);

// Sets [cli].workspace_slug. Fails with "no config.toml — `korvel auth login`
// must write the CLI token before the workspace binding" when there is none.
Status write_workspace_binding(const config::Paths& paths, const std::string& slug);

// Sets [cli].default_project. Fails with "no config.toml — run `korvel auth
// login` before setting a default project" when there is none.
Status set_default_project(const config::Paths& paths, const std::string& value);

// The dev-machine identity, [daemon].dev_machine_id, made (a random v4 UUID)
// and saved when config.toml has none; the file is saved either way.
Result<util::Uuid> persist_dev_machine_id(const config::Paths& paths);

}  // namespace korvel::cli
