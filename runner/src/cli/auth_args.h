// `auth` command group: login, status, logout.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "cli/grammar.h"
#include "cli/matches.h"
#include "cli/record.h"
#include "util/result.h"

namespace korvel::cli {

namespace auth {
namespace login {
// An absent url falls back to the cloud in config.toml; an absent workspace leaves the choice to
// the saved binding or a prompt.
struct Args {
  std::optional<std::string> url;
  bool no_browser = false;
  std::optional<std::string> workspace;
  static constexpr std::string_view kCommand = "login";
  KORVEL_CLI_FIELDS(url, no_browser, workspace);
};
}  // namespace login

namespace status {
// Has no fields, but needs its own type so that AuthCommand can tell status from the others.
struct Args {
  static constexpr std::string_view kCommand = "status";
  KORVEL_CLI_FIELDS();
};
}  // namespace status

namespace logout {
struct Args {
  // When set, logout clears the token here without calling the cloud.
  bool local_only = false;
  static constexpr std::string_view kCommand = "logout";
  KORVEL_CLI_FIELDS(local_only);
};
}  // namespace logout
}  // namespace auth

using AuthCommand = std::variant<auth::login::Args, auth::status::Args, auth::logout::Args>;

// Holds one of the three subcommands. Default-constructed it is a login, the first alternative of
// the variant.
struct AuthArgs {
  AuthCommand command;
  static constexpr std::string_view kCommand = "auth";
  KORVEL_CLI_FIELDS(command);
};

// The example cloud URL shown in help texts.
inline constexpr std::string_view kExampleCloudUrl = "https://cloud.korvel.example";

void auth_args_augment(CommandSpec& cmd);
Result<AuthArgs> auth_args_from_arg_matches(ArgMatches& m);
Result<auth::login::Args> login_args_from_arg_matches(ArgMatches& m);

}  // namespace korvel::cli
