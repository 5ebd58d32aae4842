/*
 * Declares the grammar of the `auth` group and turns parsed matches back into typed arguments.
 * auth_args_augment builds the three subcommands, and auth_args_from_arg_matches later picks one
 * by name and fills the matching alternative of AuthCommand. The two halves are joined only by
 * strings, so an option or subcommand renamed in one must be renamed in the other.
 */
#include "cli/auth_args.h"

#include <fmt/format.h>

namespace korvel::cli {

namespace {

void login_args_augment(CommandSpec& cmd) {
  cmd.add_group("Args", {"url", "no_browser", "workspace"});
  cmd.add(option("url").with_help(fmt::format(
      "Korvel cloud base URL (e.g. `{}`). Optional if this host already has a `config.toml`; we "
      "reuse the existing `[daemon].cloud_url` in that case",
      kExampleCloudUrl)));
  cmd.add(flag("no_browser").with_help("Don't try to open the verification URL in a browser"));
  // Hidden from the help but still accepted, and read like the other options.
  cmd.add(option("workspace")
              .make_hidden()
              .with_help("Workspace slug to bind this CLI install to after login"));
}

void logout_args_augment(CommandSpec& cmd) {
  cmd.add_group("Args", {"local_only"});
  cmd.add(flag("local_only")
              .with_help("Skip the server-side revoke and only clear the token locally. Useful "
                         "when the cloud is unreachable"));
}

}  // namespace

void auth_args_augment(CommandSpec& cmd) {
  cmd.add_group("AuthArgs");

  CommandSpec login("login");
  login_args_augment(login);
  login.with_about(
      "Authenticate this host with Korvel cloud via device-code OAuth. Stores a user-scoped CLI "
      "token in `~/.config/korvel/config.toml`");
  cmd.add_subcommand(std::move(login));

  CommandSpec status("status");
  status.add_group("Args");
  status.with_about("Show who this host is logged in as and which runners are registered here");
  cmd.add_subcommand(std::move(status));

  CommandSpec logout("logout");
  logout_args_augment(logout);
  logout.with_about(
      "Revoke the CLI token server-side and clear it locally. Leaves runner registrations "
      "untouched");
  cmd.add_subcommand(std::move(logout));

  cmd.make_group();
}

// Takes the values out of m. An option that was not given stays nullopt, while a flag that cannot
// be read ends the conversion with its error.
Result<auth::login::Args> login_args_from_arg_matches(ArgMatches& m) {
  auth::login::Args a;
  a.url = m.take_optional_text("url");
  TRY_ASSIGN(a.no_browser, m.take_flag("no_browser"));
  a.workspace = m.take_optional_text("workspace");
  return a;
}

// No subcommand and an unknown one are separate errors.
Result<AuthArgs> auth_args_from_arg_matches(ArgMatches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return missing_subcommand_error();
  auto& [name, sm] = *sub;
  if (name == "login") {
    TRY_ASSIGN(auto login, login_args_from_arg_matches(sm));
    return AuthArgs{std::move(login)};
  }
  // Status has no options, so its matches are not looked at.
  if (name == "status") return AuthArgs{auth::status::Args{}};
  if (name == "logout") {
    auth::logout::Args a;
    TRY_ASSIGN(a.local_only, sm.take_flag("local_only"));
    return AuthArgs{a};
  }
  return unrecognized_subcommand_error(name);
}

}  // namespace korvel::cli
