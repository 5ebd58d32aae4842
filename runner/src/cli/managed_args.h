// The hidden `__managed` group: the provisioning verbs the desktop program runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "cli/grammar.h"
#include "cli/matches.h"
#include "cli/record.h"
#include "util/result.h"
#include "util/uuid.h"

namespace korvel::cli {

namespace managed {

// The machine token travels on standard input, never on the command line.
struct BootstrapArgs {
  std::string cloud_url;
  std::string workspace;
  util::Uuid dev_machine_id;
  bool machine_token_stdin = true;  // true in every parsed record
  static constexpr std::string_view kCommand = "bootstrap";
  KORVEL_CLI_FIELDS(cloud_url, workspace, dev_machine_id, machine_token_stdin);
};

// The host-owned engine paths; the whole record of `rebind`.
struct EnginePathsArgs {
  std::filesystem::path engine;
  std::filesystem::path codex_home;
  std::filesystem::path path_prepend;
  std::filesystem::path model_token_file;
  static constexpr std::string_view kCommand = "rebind";
  KORVEL_CLI_FIELDS(engine, codex_home, path_prepend, model_token_file);
};

struct EnrollArgs {
  std::string workspace;
  std::string project;
  EnginePathsArgs engine_paths;
  std::filesystem::path working_dir;
  std::optional<std::string> name;
  std::optional<std::string> host_label;
  static constexpr std::string_view kCommand = "enroll";
  KORVEL_CLI_FIELDS(workspace, project, engine_paths, working_dir, name, host_label);
};

// A record of its own, distinct from the `runner remove` one.
struct RemoveArgs {
  std::string workspace;
  std::string project;
  static constexpr std::string_view kCommand = "remove";
  KORVEL_CLI_FIELDS(workspace, project);
};

struct ModelTokenArgs {
  std::filesystem::path file;
  static constexpr std::string_view kCommand = "model-token";
  KORVEL_CLI_FIELDS(file);
};

}  // namespace managed

using ManagedCommand =
    std::variant<managed::BootstrapArgs, managed::EnrollArgs, managed::RemoveArgs,
                 managed::ModelTokenArgs, managed::EnginePathsArgs>;

struct ManagedArgs {
  ManagedCommand command;
  static constexpr std::string_view kCommand = "__managed";
  KORVEL_CLI_FIELDS(command);
};

void managed_args_augment(CommandSpec& cmd);
Result<ManagedArgs> managed_args_from_arg_matches(ArgMatches& m);

void engine_paths_args_augment(CommandSpec& cmd);
Result<managed::EnginePathsArgs> engine_paths_args_from_arg_matches(ArgMatches& m);

}  // namespace korvel::cli
