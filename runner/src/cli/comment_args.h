// `comment` command group: list, add, update, with the body and speaker sets.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "cli/grammar.h"
#include "cli/matches.h"
#include "cli/record.h"
#include "util/result.h"

namespace korvel::cli {

// Exactly one of the two is present after a successful parse.
struct CommentBodyArgs {
  std::optional<std::string> body;
  std::optional<std::filesystem::path> body_file;
  KORVEL_CLI_FIELDS(body, body_file);
};

// Any combination parses; the handler checks them.
struct CommentSpeakerArgs {
  std::optional<std::string> as_agent;
  std::optional<std::string> agent_run_id;
  KORVEL_CLI_FIELDS(as_agent, agent_run_id);
};

namespace comment {

struct List {
  std::string identifier;
  static constexpr std::string_view kCommand = "list";
  KORVEL_CLI_FIELDS(identifier);
};

struct Add {
  std::string identifier;
  CommentBodyArgs body;
  CommentSpeakerArgs speaker;
  bool fold = false;
  static constexpr std::string_view kCommand = "add";
  KORVEL_CLI_FIELDS(identifier, body, speaker, fold);
};

struct Update {
  std::string identifier;
  std::string comment_id;  // verbatim; not parsed as a UUID
  CommentBodyArgs body;
  static constexpr std::string_view kCommand = "update";
  KORVEL_CLI_FIELDS(identifier, comment_id, body);
};

}  // namespace comment

using CommentCommand = std::variant<comment::List, comment::Add, comment::Update>;

struct CommentArgs {
  CommentCommand command;
  static constexpr std::string_view kCommand = "comment";
  KORVEL_CLI_FIELDS(command);
};

void comment_args_augment(CommandSpec& cmd);
Result<CommentArgs> comment_args_from_arg_matches(ArgMatches& m);

}  // namespace korvel::cli
