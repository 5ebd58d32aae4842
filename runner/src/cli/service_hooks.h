// The operating-system service steps the runner commands end with (install
// and start the daemon's service for the first runner, restart it after a
// change), as one replaceable set of operations. The service backends install
// theirs at start-up (install_handlers); until a backend is installed, every
// operation reports that none is available, so a command says what it could
// not do instead of pretending it did.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "config/paths.h"
#include "service/reload.h"
#include "util/result.h"

namespace korvel::cli {

// How a service restart went.
using service::ReloadOutcome;

struct ServiceOps {
  std::function<boost::asio::awaitable<Status>(const config::Paths&)> install;
  std::function<boost::asio::awaitable<Status>(const config::Paths&)> start;
  // Restarts the service and waits for the daemon to answer.
  std::function<boost::asio::awaitable<ReloadOutcome>(const config::Paths&, bool verbose)> reload;
};

// The installed operations (never empty functions).
const ServiceOps& service_ops();
void set_service_ops(ServiceOps ops);

}  // namespace korvel::cli
