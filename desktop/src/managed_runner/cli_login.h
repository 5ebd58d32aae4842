// Signing the user's installed command-line tool in to the cloud: its own
// `korvel auth login --no-browser`, whose output (the one-time code and the
// address to approve it at) the front end shows live in the install log.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/managed_runner/cli_runner.h"
#include "util/result.h"

namespace korvel::managed_runner {

struct CliLoginArgs {
  std::string device_code;  // the front end's own login; see cli_login_arguments
  std::string cloud_url;
  std::optional<std::string> workspace;
};

// "auth", "login", "--no-browser", "--url", the cloud URL, then "--workspace"
// and the slug when one is given and not empty. The tool's login runs a
// device-code flow of its own and takes no device code, so none is passed.
std::vector<std::string> cli_login_arguments(const CliLoginArgs& args);

// Finds the installed tool ("The korvel CLI is not installed yet." when there
// is none) and runs its login through the streaming runner.
boost::asio::awaitable<Status> korvel_cli_login(EmitEvent emit, CliSearch search, CliLoginArgs args,
                                                StreamOptions options = {});

}  // namespace korvel::managed_runner
