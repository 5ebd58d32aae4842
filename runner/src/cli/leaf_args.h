// Argument records of the top-level commands without subcommands: ai, status,
// tui, doctor, update, remove, install, the service verbs and __run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/grammar.h"
#include "cli/matches.h"
#include "cli/record.h"
#include "util/result.h"

namespace korvel::cli {

struct AiArgs {
  std::vector<std::string> message;  // the words in command-line order
  bool json = false;
  std::uint64_t timeout = 180;  // seconds
  static constexpr std::string_view kCommand = "ai";
  KORVEL_CLI_FIELDS(message, json, timeout);
};

namespace status {
struct Args {
  bool json = false;
  static constexpr std::string_view kCommand = "status";
  KORVEL_CLI_FIELDS(json);
};
}  // namespace status

// `tui` (named tui_cmd so it does not hide the terminal UI's own namespace).
namespace tui_cmd {
struct Args {
  bool no_onboarding = false;
  std::optional<std::string> tab;
  static constexpr std::string_view kCommand = "tui";
  KORVEL_CLI_FIELDS(no_onboarding, tab);
};
}  // namespace tui_cmd

namespace doctor {
struct Args {
  bool json = false;
  std::optional<std::string> runner;
  static constexpr std::string_view kCommand = "doctor";
  KORVEL_CLI_FIELDS(json, runner);
};
}  // namespace doctor

namespace update {
struct Args {
  bool check = false;
  bool restart = false;
  static constexpr std::string_view kCommand = "update";
  KORVEL_CLI_FIELDS(check, restart);
};
}  // namespace update

namespace remove {
struct Args {
  bool all = false;
  bool local_only = false;
  static constexpr std::string_view kCommand = "remove";
  KORVEL_CLI_FIELDS(all, local_only);
};
}  // namespace remove

namespace install {
struct Args {
  bool skip_linger = false;
  static constexpr std::string_view kCommand = "install";
  KORVEL_CLI_FIELDS(skip_linger);
};
}  // namespace install

namespace uninstall {
struct Args {
  static constexpr std::string_view kCommand = "uninstall";
  KORVEL_CLI_FIELDS();
};
}  // namespace uninstall

namespace start {
struct Args {
  static constexpr std::string_view kCommand = "start";
  KORVEL_CLI_FIELDS();
};
}  // namespace start

namespace stop {
struct Args {
  static constexpr std::string_view kCommand = "stop";
  KORVEL_CLI_FIELDS();
};
}  // namespace stop

namespace restart {
struct Args {
  static constexpr std::string_view kCommand = "restart";
  KORVEL_CLI_FIELDS();
};
}  // namespace restart

// `__run`, the daemon verb.
namespace run {
struct Args {
  bool offline = false;
  static constexpr std::string_view kCommand = "__run";
  KORVEL_CLI_FIELDS(offline);
};
}  // namespace run

void ai_args_augment(CommandSpec& cmd);
Result<AiArgs> ai_args_from_arg_matches(ArgMatches& m);
void status_args_augment(CommandSpec& cmd);
Result<status::Args> status_args_from_arg_matches(ArgMatches& m);
void tui_args_augment(CommandSpec& cmd);
Result<tui_cmd::Args> tui_args_from_arg_matches(ArgMatches& m);
void doctor_args_augment(CommandSpec& cmd);
Result<doctor::Args> doctor_args_from_arg_matches(ArgMatches& m);
void update_args_augment(CommandSpec& cmd);
Result<update::Args> update_args_from_arg_matches(ArgMatches& m);
void remove_args_augment(CommandSpec& cmd);
Result<remove::Args> remove_args_from_arg_matches(ArgMatches& m);
void install_args_augment(CommandSpec& cmd);
Result<install::Args> install_args_from_arg_matches(ArgMatches& m);
// The four service verbs take no arguments: an empty group "Args" only.
void service_verb_args_augment(CommandSpec& cmd);
void run_args_augment(CommandSpec& cmd);
Result<run::Args> run_args_from_arg_matches(ArgMatches& m);

}  // namespace korvel::cli
