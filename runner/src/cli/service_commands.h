// `korvel install | uninstall | start | stop | restart`, and the service steps
// other commands end with (service_hooks.h), on the chosen service backend.
#pragma once

#include "cli/handler_table.h"
#include "config/paths.h"

namespace korvel::cli {

// Whether the host is bound to the cloud and has a runner: a runner block,
// and either a machine token in [cli].token or a credentials.toml.
bool host_is_configured(const config::Paths& paths);

// Registers the five commands and installs the backend's operations as the
// service steps of `runner add` and `connect`.
void install_service_handlers(HandlerTable& table);

}  // namespace korvel::cli
