// `korvel auth login`: the device-code sign-in that binds this host to one
// workspace and leaves a dev-machine token in [cli].token.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "cli/auth_args.h"
#include "cli/login_prompts.h"
#include "config/config.h"
#include "config/paths.h"
#include "util/result.h"

namespace korvel::cli {

// What a completed login leaves: the cloud URL it used, and config.toml as its
// one locked write saved it.
struct LoggedIn {
  std::string cloud_url;
  config::Config saved;
};

// Runs the whole flow. `config` is config.toml as the command read it (none:
// there is no file); the flow reads the file only once more, in its locked
// write. Prompts, instructions, progress dots and result lines go to
// `console.out`.
//
// Unlike a flow that stores the user's token as soon as the browser approves
// it, nothing reaches config.toml before the dev-machine token is in hand:
// then the cloud URL (when the file had none), [cli].token, the workspace
// binding and the dev-machine id are written together in one locked step, so
// a login that fails half-way leaves no token behind. A host bound to another
// cloud is refused before the code is even requested.
boost::asio::awaitable<Result<LoggedIn>> device_code_login(auth::login::Args args,
                                                           config::Paths paths,
                                                           std::optional<config::Config> config,
                                                           Console console);

// The polling interval after a "slow_down" answer: 5 s more, never less than
// before (RFC 8628), saturating instead of overflowing.
std::uint64_t slowed_down_interval(std::uint64_t interval);

}  // namespace korvel::cli
