// Provisioning a workspace for its managed daemon: the hidden `korvel
// __managed bootstrap` and `enroll` children. Each returns the verb's trimmed
// standard output (one JSON line the front end reads); the desktop does not
// interpret it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "desktop/src/managed_runner/managed_paths.h"
#include "util/result.h"

namespace korvel::managed_runner {

struct BootstrapArgs {
  std::string cloud_url;
  std::string workspace;
  std::string machine_token;  // a secret: only ever on the child's standard input
  std::string dev_machine_id;
};

struct EnrollArgs {
  std::string workspace;
  std::string project;
  std::string host_label;
};

boost::asio::awaitable<Result<std::string>> managed_bootstrap(const AppFolders& folders,
                                                              BootstrapArgs args);

// Registers the project's managed runner, or reuses the one already enrolled
// ("reused": true): a second enrollment creates no second runner.
boost::asio::awaitable<Result<std::string>> managed_enroll(const AppFolders& folders,
                                                           EnrollArgs args);

}  // namespace korvel::managed_runner
