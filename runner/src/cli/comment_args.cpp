/*
 * Declares the grammar of the `comment` commands and turns parsed matches into typed records. The
 * augment functions register arguments under string ids, and the from_arg_matches functions look
 * them up by the same ids, so a renamed argument must change in both. The body and speaker sets
 * are written once and shared between subcommands. The wrapped records come back as one
 * CommentArgs variant for the handler.
 */
#include "cli/comment_args.h"

namespace korvel::cli {

namespace {

constexpr std::string_view kCommentIdentifierHelp = "Work item identifier, e.g. `ENG-42`";

// `--body` and `--body-file`: exactly one must be given.
void comment_body_args_augment(CommandSpec& cmd) {
  cmd.add(option("body").with_help("Comment body (plain text or markdown)"));
  cmd.add(option("body_file", ValueKind::Path)
              .with_value_name("PATH")
              .with_help("Path to a file containing the comment body"));
  // The rule lives in the group, since neither option is required by itself: giving none or both
  // is a parse error.
  cmd.groups.push_back(ArgGroupSpec{"CommentBodyArgs", {"body", "body_file"}, true, false});
}

// Cannot fail: an option that was not given stays empty, and the group's rule has already been
// applied by the parser.
CommentBodyArgs comment_body_args_from_arg_matches(ArgMatches& m) {
  CommentBodyArgs a;
  a.body = m.take_optional_text("body");
  a.body_file = m.take_optional_path("body_file");
  return a;
}

// Neither option is required or tied to the other here, so `--agent-run-id` without `--as-agent`
// still parses.
void comment_speaker_args_augment(CommandSpec& cmd) {
  cmd.add_group("CommentSpeakerArgs", {"as_agent", "agent_run_id"});
  cmd.add(option("as_agent")
              .with_value_name("NAME")
              .with_help("Mark the comment as spoken by an AI agent with this display name"));
  cmd.add(option("agent_run_id")
              .with_value_name("UUID")
              .with_help("Korvel agent run UUID that produced this comment"));
}

CommentSpeakerArgs comment_speaker_args_from_arg_matches(ArgMatches& m) {
  CommentSpeakerArgs a;
  a.as_agent = m.take_optional_text("as_agent");
  a.agent_run_id = m.take_optional_text("agent_run_id");
  return a;
}

}  // namespace

void comment_args_augment(CommandSpec& cmd) {
  cmd.add_group("CommentArgs");

  CommandSpec list("list");
  list.add_group("List", {"identifier"});
  list.add(positional("identifier").make_required().with_help(std::string(kCommentIdentifierHelp)));
  list.with_about("List comments on a work item");
  cmd.add_subcommand(std::move(list));

  CommandSpec add("add");
  // Lists just the arguments declared here; those of the body and speaker sets belong to the
  // groups their own helpers add.
  add.add_group("Add", {"identifier", "fold"});
  add.add(positional("identifier").make_required().with_help(std::string(kCommentIdentifierHelp)));
  comment_body_args_augment(add);
  comment_speaker_args_augment(add);
  add.add(flag("fold").with_help(
      "Fold this low-value status comment in the UI and omit it from future agent prompts"));
  add.with_about("Post a new comment on a work item");
  cmd.add_subcommand(std::move(add));

  CommandSpec update("update");
  update.add_group("Update", {"identifier", "comment_id"});
  update.add(positional("identifier")
                 .make_required()
                 .with_help("Work item identifier the comment lives on, e.g. `ENG-42`"));
  update.add(positional("comment_id").make_required().with_help("Comment UUID"));
  // Takes the body set but not the speaker set or `fold`, so an edit cannot change who is shown as
  // speaking.
  comment_body_args_augment(update);
  update.with_about(
      "Edit an existing comment owned by this user. Requires the issue identifier because the "
      "REST URL is project-scoped");
  cmd.add_subcommand(std::move(update));

  cmd.make_group();
}

Result<CommentArgs> comment_args_from_arg_matches(ArgMatches& m) {
  auto sub = m.take_subcommand();
  // Reached when `comment` is given without a subcommand.
  if (!sub) return missing_subcommand_error();
  auto& [name, sm] = *sub;
  if (name == "list") {
    comment::List a;
    // A failed lookup returns its error from this function at once, and the half-filled record is
    // dropped.
    TRY_ASSIGN(a.identifier, sm.take_text("identifier"));
    return CommentArgs{std::move(a)};
  }
  if (name == "add") {
    comment::Add a;
    TRY_ASSIGN(a.identifier, sm.take_text("identifier"));
    a.body = comment_body_args_from_arg_matches(sm);
    a.speaker = comment_speaker_args_from_arg_matches(sm);
    TRY_ASSIGN(a.fold, sm.take_flag("fold"));
    return CommentArgs{std::move(a)};
  }
  if (name == "update") {
    comment::Update a;
    TRY_ASSIGN(a.identifier, sm.take_text("identifier"));
    TRY_ASSIGN(a.comment_id, sm.take_text("comment_id"));
    a.body = comment_body_args_from_arg_matches(sm);
    return CommentArgs{std::move(a)};
  }
  // A subcommand registered above also needs its own branch here, or it parses and then ends in
  // this error.
  return unrecognized_subcommand_error(name);
}

}  // namespace korvel::cli
