// `korvel install | uninstall | start | stop | restart`, and the service steps
// other commands end with (service_hooks.h), on the chosen service backend.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "cli/handler_table.h"
#include "config/paths.h"
#include "util/result.h"

namespace korvel::cli {

// Whether the host is bound to the cloud and has a runner: a runner block,
// and either a machine token in [cli].token or a credentials.toml.
bool host_is_configured(const config::Paths& paths);

// The service's daemon stopped, then the service removed (its confirmation
// line on standard output when there was one): `uninstall` and `remove --all`
// both. A stop that fails leaves the service installed, since a later stop
// finds its daemon through it; a failed step fails with a context that names
// it, says what was and was not done, and ends in "run `{rerun}` again once
// the cause is fixed".
boost::asio::awaitable<Status> stop_and_uninstall(const config::Paths& paths,
                                                  std::string_view rerun);

// Registers the five commands and installs the backend's operations as the
// service steps of `runner add` and `connect`.
void install_service_handlers(HandlerTable& table);

}  // namespace korvel::cli
