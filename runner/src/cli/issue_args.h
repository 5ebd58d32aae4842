// `issue` command group: get, create, list, patch, move, search,
// attach-review, attach-pr, re-tick. Every text is exactly as typed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "cli/grammar.h"
#include "cli/matches.h"
#include "cli/record.h"
#include "util/result.h"

namespace korvel::cli {

namespace issue {

// As in the other command records, kCommand repeats the name the parser registers, and
// KORVEL_CLI_FIELDS lists the members in the order they are declared. A new member belongs in that
// list too.
struct Get {
  std::string identifier;
  static constexpr std::string_view kCommand = "get";
  KORVEL_CLI_FIELDS(identifier);
};

struct CreateArgs {
  // Empty when not given; the handler then tries KORVEL_PROJECT_ID, the local config and the
  // workspace default.
  std::optional<std::string> project;
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> priority;
  std::optional<std::string> state;
  static constexpr std::string_view kCommand = "create";
  KORVEL_CLI_FIELDS(project, title, description, priority, state);
};

struct ListArgs {
  std::string project;
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> per_page;
  std::optional<std::string> order_by;
  static constexpr std::string_view kCommand = "list";
  KORVEL_CLI_FIELDS(project, cursor, per_page, order_by);
};

struct PatchArgs {
  std::string identifier;
  // An empty optional means "leave unchanged" and is not sent. An empty string is a value:
  // `--title ""` sends an empty name.
  std::optional<std::string> state;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> priority;
  static constexpr std::string_view kCommand = "patch";
  KORVEL_CLI_FIELDS(identifier, state, title, description, priority);
};

struct MoveArgs {
  std::string identifier;
  std::string project;
  static constexpr std::string_view kCommand = "move";
  KORVEL_CLI_FIELDS(identifier, project);
};

struct SearchArgs {
  std::string query;
  std::optional<std::string> project;
  // Same as the parser's default, so a record built in code behaves like one parsed without
  // `--status`.
  std::string status = "all";
  std::optional<std::string> since;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> sort;
  static constexpr std::string_view kCommand = "search";
  KORVEL_CLI_FIELDS(query, project, status, since, limit, sort);
};

// Has no kCommand, because two commands share it and each wrapper below brings its own.
struct AttachReviewArgs {
  std::string identifier;
  std::string url;
  KORVEL_CLI_FIELDS(identifier, url);
};

// `attach-review` and `attach-pr` carry the same record; the member tells the
// handler which name was used.
struct AttachReview {
  AttachReviewArgs args;
  static constexpr std::string_view kCommand = "attach-review";
  KORVEL_CLI_FIELDS(args);
};

struct AttachPr {
  AttachReviewArgs args;
  static constexpr std::string_view kCommand = "attach-pr";
  KORVEL_CLI_FIELDS(args);
};

// Same shape as Get but a type of its own, since handlers are chosen by type.
struct ReTick {
  std::string identifier;
  static constexpr std::string_view kCommand = "re-tick";
  KORVEL_CLI_FIELDS(identifier);
};

}  // namespace issue

using IssueCommand =
    std::variant<issue::Get, issue::CreateArgs, issue::ListArgs, issue::PatchArgs, issue::MoveArgs,
                 issue::SearchArgs, issue::AttachReview, issue::AttachPr, issue::ReTick>;

struct IssueArgs {
  // The alternative held is the subcommand that was chosen.
  IssueCommand command;
  static constexpr std::string_view kCommand = "issue";
  KORVEL_CLI_FIELDS(command);
};

// Call this on the spec before parsing; the reader below asks for arguments by the names
// registered here.
void issue_args_augment(CommandSpec& cmd);
// Fails when no subcommand was given or a required argument cannot be taken.
Result<IssueArgs> issue_args_from_arg_matches(ArgMatches& m);

}  // namespace korvel::cli
