/*
 * Signs the installed tool in by finding it, building its argument list and running it through the
 * streaming runner, whose status is returned unchanged.
 */
#include "desktop/src/managed_runner/cli_login.h"

namespace korvel::managed_runner {

std::vector<std::string> cli_login_arguments(const CliLoginArgs& args) {
  std::vector<std::string> out = {"auth", "login", "--no-browser", "--url", args.cloud_url};
  if (args.workspace && !args.workspace->empty()) {
    out.push_back("--workspace");
    out.push_back(*args.workspace);
  }
  return out;
}

boost::asio::awaitable<Status> korvel_cli_login(EmitEvent emit, CliSearch search, CliLoginArgs args,
                                                StreamOptions options) {
  const CliInstallStatus found = co_await detect_cli_install(search);
  // Detection leaves the path empty exactly when it found no tool, so the dereference below is
  // covered and nothing is spawned.
  if (!found.path) co_return Err(Error("The korvel CLI is not installed yet."));
  std::vector<std::string> argv = cli_login_arguments(args);
  co_return co_await run_cli_installer(emit, *found.path, std::move(argv), options);
}

}  // namespace korvel::managed_runner
