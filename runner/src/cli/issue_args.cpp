/*
 * Declares the arguments of the `issue` command group and turns parsed matches into the typed
 * records of the header. The augment functions register arguments by name, and the
 * from_arg_matches functions take them out again by the same names, so a renamed argument has to
 * change in both. issue_args_augment hangs the subcommands on the group; after parsing,
 * issue_args_from_arg_matches looks at the chosen name, calls the matching reader and wraps its
 * record in IssueArgs. Errors from a reader go straight back to the caller.
 */
#include "cli/issue_args.h"

namespace korvel::cli {

namespace {

constexpr std::string_view kIssueIdentifierHelp = "Project-scoped identifier, e.g. `ENG-42`";
constexpr std::string_view kProjectHelp = "Project identifier (slug like `ENG`) or project UUID";
constexpr std::string_view kPriorityHelp = "Priority: `none|low|medium|high|urgent`";

// One definition for the subcommands that act on an existing item: get, re-tick, patch, move and
// the two attach names. A change here reaches them all.
ArgSpec identifier_arg() {
  return positional("identifier").make_required().with_help(std::string(kIssueIdentifierHelp));
}

// get and re-tick take the same single argument but register it under groups of their own, so the
// group name is a parameter.
void identifier_only_augment(CommandSpec& cmd, std::string group) {
  cmd.add_group(std::move(group), {"identifier"});
  cmd.add(identifier_arg());
}

void create_args_augment(CommandSpec& cmd) {
  // The group's list and the add calls below name the same arguments; a new option belongs in
  // both, and in the reader.
  cmd.add_group("CreateArgs", {"project", "title", "description", "priority", "state"});
  // Not required, unlike in `list`: when it is left out, the handler looks for a default project.
  cmd.add(option("project").with_help(std::string(kProjectHelp)));
  cmd.add(option("title").make_required().with_help("Title (required)"));
  cmd.add(option("description").with_help("Description (plain text or markdown)"));
  cmd.add(option("priority").with_help(std::string(kPriorityHelp)));
  cmd.add(option("state").with_help(
      "Initial state — exact state name (case-insensitive) or a state UUID"));
}

// Required arguments go through TRY_ASSIGN, which hands a failure back to the caller. Optional
// ones cannot fail here; an absent one leaves its member empty, which later steps read as "not
// given".
Result<issue::CreateArgs> create_args_from_arg_matches(ArgMatches& m) {
  issue::CreateArgs a;
  a.project = m.take_optional_text("project");
  TRY_ASSIGN(a.title, m.take_text("title"));
  a.description = m.take_optional_text("description");
  a.priority = m.take_optional_text("priority");
  a.state = m.take_optional_text("state");
  return a;
}

void issue_list_args_augment(CommandSpec& cmd) {
  cmd.add_group("ListArgs", {"project", "cursor", "per_page", "order_by"});
  cmd.add(option("project").make_required().with_help(std::string(kProjectHelp)));
  cmd.add(option("cursor").with_help(
      "Pagination cursor returned from a prior page (the `next_cursor` field)"));
  // Declared as U32 because the reader takes it with take_optional_u32 into a 32-bit member.
  cmd.add(option("per_page", ValueKind::U32)
              .with_help("Items per page. Server-side default applies if omitted"));
  cmd.add(
      option("order_by")
          .with_help("Order-by field, e.g. `-created_at` (default), `priority`, `state__name`"));
}

Result<issue::ListArgs> issue_list_args_from_arg_matches(ArgMatches& m) {
  issue::ListArgs a;
  TRY_ASSIGN(a.project, m.take_text("project"));
  a.cursor = m.take_optional_text("cursor");
  a.per_page = m.take_optional_u32("per_page");
  a.order_by = m.take_optional_text("order_by");
  return a;
}

// Only the identifier is required, so `patch ENG-42` with no option parses. The rule that at least
// one field must be given is kept by the handler, which refuses an empty body.
void patch_args_augment(CommandSpec& cmd) {
  cmd.add_group("PatchArgs", {"identifier", "state", "title", "description", "priority"});
  cmd.add(identifier_arg());
  cmd.add(option("state").with_help(
      "Target state — either the exact state name (case-insensitive) or a state UUID"));
  cmd.add(option("title").with_help("New title"));
  cmd.add(option("description").with_help("New description (plain text or markdown)"));
  cmd.add(option("priority").with_help(std::string(kPriorityHelp)));
}

Result<issue::PatchArgs> patch_args_from_arg_matches(ArgMatches& m) {
  issue::PatchArgs a;
  TRY_ASSIGN(a.identifier, m.take_text("identifier"));
  a.state = m.take_optional_text("state");
  a.title = m.take_optional_text("title");
  a.description = m.take_optional_text("description");
  a.priority = m.take_optional_text("priority");
  return a;
}

void move_args_augment(CommandSpec& cmd) {
  cmd.add_group("MoveArgs", {"identifier", "project"});
  cmd.add(identifier_arg());
  // Has its own help text instead of kProjectHelp, since here the project is where the item goes,
  // not where it is.
  cmd.add(option("project").make_required().with_help(
      "Target project identifier (slug like `ENG`) or project UUID"));
}

Result<issue::MoveArgs> move_args_from_arg_matches(ArgMatches& m) {
  issue::MoveArgs a;
  TRY_ASSIGN(a.identifier, m.take_text("identifier"));
  TRY_ASSIGN(a.project, m.take_text("project"));
  return a;
}

void search_args_augment(CommandSpec& cmd) {
  cmd.add_group("SearchArgs", {"query", "project", "status", "since", "limit", "sort"});
  cmd.add(positional("query").make_required().with_help(
      "Search pattern. Supports websearch syntax: quoted phrases, `OR`, `-exclude`. Stem-aware "
      "(e.g. `color` finds `colors`, `colored`)"));
  cmd.add(option("project").with_help(
      "Scope to a single project (slug like `ENG` or project UUID). Omit to search the whole "
      "workspace"));
  // The default makes the value present even when the option is not typed, so the reader can use
  // take_text as for a required argument. build_search_query later leaves "all" out of the
  // request.
  cmd.add(option("status").with_default("all").with_help(
      "Filter by status: `open` (in progress), `closed` (completed or cancelled), or `all` "
      "(default)"));
  cmd.add(option("since").with_help(
      "Lower bound on `updated_at`, ISO 8601 (e.g. `2025-01-01T00:00:00Z`)"));
  // The cap in the help text is the server's: a limit of 80 parses and is sent as 80.
  cmd.add(option("limit", ValueKind::U32)
              .with_help("Max results to return. Server default is 10, hard cap is 50 — tuned "
                         "for agent context windows"));
  // Taken as free text; the listed values are not checked on this side.
  cmd.add(option("sort").with_help(
      "Sort order: `rank` (relevance, default), `-created` (newest first), `-updated` "
      "(most-recently-updated first). The server rejects other values with a 400"));
}

Result<issue::SearchArgs> search_args_from_arg_matches(ArgMatches& m) {
  issue::SearchArgs a;
  TRY_ASSIGN(a.query, m.take_text("query"));
  a.project = m.take_optional_text("project");
  // The one option here read as a plain string; it relies on the default set in
  // search_args_augment.
  TRY_ASSIGN(a.status, m.take_text("status"));
  a.since = m.take_optional_text("since");
  a.limit = m.take_optional_u32("limit");
  a.sort = m.take_optional_text("sort");
  return a;
}

void attach_review_args_augment(CommandSpec& cmd) {
  cmd.add_group("AttachReviewArgs", {"identifier", "url"});
  cmd.add(identifier_arg());
  cmd.add(
      option("url").make_required().with_help("GitHub pull request or GitLab merge request URL"));
}

// Returns the bare record; the caller wraps it in AttachReview or AttachPr according to the name
// typed.
Result<issue::AttachReviewArgs> attach_review_args_from_arg_matches(ArgMatches& m) {
  issue::AttachReviewArgs a;
  TRY_ASSIGN(a.identifier, m.take_text("identifier"));
  TRY_ASSIGN(a.url, m.take_text("url"));
  return a;
}

// augment is a plain function pointer, which a lambda converts to only if it captures nothing.
// That is why the lambdas for get and re-tick spell out their group name in the body.
CommandSpec subcommand(std::string name, void (*augment)(CommandSpec&), std::string about) {
  CommandSpec cmd(std::move(name));
  augment(cmd);
  cmd.with_about(std::move(about));
  return cmd;
}

}  // namespace

// The names given here are the strings issue_args_from_arg_matches compares with. One added only
// here would parse and then end in the unrecognized-subcommand error.
void issue_args_augment(CommandSpec& cmd) {
  cmd.add_group("IssueArgs");
  cmd.add_subcommand(subcommand(
      "get", [](CommandSpec& c) { identifier_only_augment(c, "Get"); },
      "Fetch a work item by `PROJ-123` identifier. Prints the full payload as JSON"));
  cmd.add_subcommand(subcommand(
      "create", create_args_augment,
      "Create a new work item under a project. If `--project` is omitted, the CLI uses "
      "KORVEL_PROJECT_ID, local config default_project, or the workspace default project from "
      "Korvel cloud"));
  cmd.add_subcommand(subcommand(
      "list", issue_list_args_augment,
      "List work items in a project. Returns the server's paginated envelope (`{count, "
      "next_cursor, prev_cursor, results: [...]}`) — pass `--cursor` from a prior page to walk "
      "pages"));
  cmd.add_subcommand(
      subcommand("patch", patch_args_augment,
                 "Update fields on a work item. Pass only the fields you want to change"));
  cmd.add_subcommand(subcommand("move", move_args_augment,
                                "Move a work item into another project in the same workspace"));
  cmd.add_subcommand(subcommand(
      "search", search_args_augment,
      "Full-text search across work item titles, descriptions, and comments. Returns matches "
      "with snippet, state, project, timestamps, and a relevance rank. Use it to recover "
      "historical context before starting similar work"));
  cmd.add_subcommand(subcommand(
      "attach-review", attach_review_args_augment,
      "Attach a GitHub pull request or GitLab merge request to a work item so Korvel links it "
      "and tracks its status. Idempotent; one issue may have many code reviews, but one code "
      "review attaches to exactly one issue"));
  // Uses the same augment function as attach-review, so the two names cannot drift apart in what
  // they accept.
  cmd.add_subcommand(subcommand(
      "attach-pr", attach_review_args_augment,
      "Attach a GitHub pull request to a work item. Alias of `attach-review` kept for existing "
      "scripts"));
  cmd.add_subcommand(subcommand(
      "re-tick", [](CommandSpec& c) { identifier_only_augment(c, "ReTick"); },
      "Re-grant a fresh ticking budget to an issue whose agent-ticker budget is exhausted, so "
      "the periodic agent runs resume. No-op (reports `granted: false`) unless the issue is "
      "currently in a ticking state (In Progress / In Review / In Test) AND its current budget "
      "is used up"));
  cmd.make_group();
}

Result<IssueArgs> issue_args_from_arg_matches(ArgMatches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return missing_subcommand_error();
  // Both names refer into sub, so sub has to stay alive until the return. The subcommand's
  // arguments are in sm; m is the group's own level.
  auto& [name, sm] = *sub;
  if (name == "get" || name == "re-tick") {
    TRY_ASSIGN(std::string identifier, sm.take_text("identifier"));
    // The two records have the same content. The type chosen here is all that later tells a fetch
    // from a new ticking budget.
    if (name == "get") return IssueArgs{issue::Get{std::move(identifier)}};
    return IssueArgs{issue::ReTick{std::move(identifier)}};
  }
  if (name == "create") {
    TRY_ASSIGN(auto a, create_args_from_arg_matches(sm));
    // The record's type selects the alternative of IssueCommand, so no separate tag is stored.
    return IssueArgs{std::move(a)};
  }
  if (name == "list") {
    TRY_ASSIGN(auto a, issue_list_args_from_arg_matches(sm));
    return IssueArgs{std::move(a)};
  }
  if (name == "patch") {
    TRY_ASSIGN(auto a, patch_args_from_arg_matches(sm));
    return IssueArgs{std::move(a)};
  }
  if (name == "move") {
    TRY_ASSIGN(auto a, move_args_from_arg_matches(sm));
    return IssueArgs{std::move(a)};
  }
  if (name == "search") {
    TRY_ASSIGN(auto a, search_args_from_arg_matches(sm));
    return IssueArgs{std::move(a)};
  }
  if (name == "attach-review" || name == "attach-pr") {
    TRY_ASSIGN(auto a, attach_review_args_from_arg_matches(sm));
    // AttachReviewArgs is not an alternative of IssueCommand itself; it has to be wrapped in the
    // type that stands for the name used.
    if (name == "attach-review") return IssueArgs{issue::AttachReview{std::move(a)}};
    return IssueArgs{issue::AttachPr{std::move(a)}};
  }
  return unrecognized_subcommand_error(name);
}

}  // namespace korvel::cli
