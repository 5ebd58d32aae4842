// `korvel issue …`: fetch, create, list, change, move, search and attach code
// reviews to work items, and re-grant their ticking budget.
#include <fmt/format.h>

#include "cli/cloud_lookup.h"
#include "cli/handler_support.h"
#include "cli/rest_commands.h"
#include "cli/rest_frame.h"
#include "config/config_file.h"
#include "util/text.h"

namespace korvel::cli {
namespace issue_flow {

using boost::asio::awaitable;
using cloud::ApiClient;
using cloud::ApiErrorKind;
using cloud::ApiResult;
using nlohmann::json;

std::string ws(const ApiClient& api) { return path_segment(api.workspace_slug); }

// The tail is added as it stands, without path_segment, so it brings its own closing slash: ""
// gives `.../work-items/ID/` and "move/" gives `.../work-items/ID/move/`.
std::string item_path(const ApiClient& api, const WorkItemRef& item, std::string_view tail) {
  return fmt::format("workspaces/{}/projects/{}/work-items/{}/{}", ws(api),
                     path_segment(item.project_id), path_segment(item.item_id), tail);
}

// [cli].default_project, none without config.toml or without the member.
ApiResult<std::optional<std::string>> load_default_project(const config::Paths& paths) {
  if (!config_file_exists(paths)) return std::optional<std::string>();
  auto config = config::load_config(paths);
  // A missing file just means no default, but a file that exists and cannot be loaded is an error.
  // Otherwise a broken config would quietly send the new item to the workspace default.
  if (!config.ok())
    return api_failure(fmt::format("loading default project: {}", config.error().message()),
                       ApiErrorKind::RequestFailed);
  if (!config->cli) return std::optional<std::string>();
  return config->cli->default_project;
}

// The project `issue create` files under, first match wins.
awaitable<ApiResult<std::string>> choose_create_project(const ApiClient& api,
                                                        const config::Paths& paths,
                                                        const std::optional<std::string>& given) {
  // Blank text counts as not given: `--project " "` falls through to the environment, then the
  // config, then the workspace default.
  if (given && !util::trim(*given).empty()) co_return std::string(util::trim(*given));
  if (auto env = utf8_env("KORVEL_PROJECT_ID"); env && !util::trim(*env).empty())
    co_return std::string(util::trim(*env));
  KORVEL_API_CO_TRY(stored, load_default_project(paths));
  if (stored && !util::trim(*stored).empty()) co_return *stored;
  // The server is asked last, so a project found in any earlier source costs no request here. Of
  // the rows, the first one marked as default wins.
  KORVEL_API_CO_TRY(rows, co_await list_projects(api));
  for (const auto& row : rows) {
    if (row.is_default) co_return row.identifier;
  }
  co_return api_failure("--project is required because no default project is configured",
                        ApiErrorKind::InvalidRequest);
}

// The state member: a UUID as typed, a name resolved in the project.
awaitable<ApiResult<std::string>> state_id(const ApiClient& api, const std::string& project,
                                           const std::string& state) {
  // A UUID skips the lookup, so it is not checked against the project here.
  if (looks_like_uuid(state)) co_return state;
  co_return co_await resolve_state(api, project, state);
}

// Shared by create and patch. Absent values leave no member behind, which is what keeps a patch
// partial. The names change on the way: the title is sent as `name`, the description as
// `description_html` after conversion.
void put_fields(json& body, const std::optional<std::string>& title,
                const std::optional<std::string>& description,
                const std::optional<std::string>& priority) {
  if (title) body["name"] = *title;
  if (description) body["description_html"] = description_to_html(*description);
  if (priority) body["priority"] = *priority;
}

// The steps take their record by value so that the coroutine frame owns it across suspensions; api
// is a reference and has to outlive the wait.
awaitable<ApiResult<std::string>> get(const ApiClient& api, issue::Get args) {
  KORVEL_API_CO_TRY(item, co_await resolve_work_item(api, args.identifier));
  // Resolving the identifier has already brought the item's reply, so it is printed without a
  // second request.
  co_return compact_json(item.reply);
}

awaitable<ApiResult<std::string>> create(const ApiClient& api, config::Paths paths,
                                         issue::CreateArgs args) {
  // The parser only makes sure a title is there, not that it says anything. Checked first, so a
  // blank title fails before any lookup.
  if (util::trim(args.title).empty())
    co_return api_failure("--title must not be empty", ApiErrorKind::InvalidRequest);
  KORVEL_API_CO_TRY(project, co_await choose_create_project(api, paths, args.project));
  json body = json::object();
  put_fields(body, args.title, args.description, args.priority);
  if (args.state) {
    // A state name is resolved within a project, so the project has to be settled before this.
    KORVEL_API_CO_TRY(state, co_await state_id(api, project, *args.state));
    body["state"] = state;
  }
  co_return co_await request_printed(
      api, "POST",
      fmt::format("workspaces/{}/projects/{}/work-items/", ws(api), path_segment(project)),
      std::move(body));
}

awaitable<ApiResult<std::string>> list(const ApiClient& api, issue::ListArgs args) {
  if (util::trim(args.project).empty())
    co_return api_failure("--project must not be empty", ApiErrorKind::InvalidRequest);
  // Only options that were given become pairs. With none the query string is empty and the path
  // ends in `work-items/`.
  std::vector<std::pair<std::string, std::string>> pairs;
  if (args.cursor) pairs.emplace_back("cursor", *args.cursor);
  if (args.per_page) pairs.emplace_back("per_page", std::to_string(*args.per_page));
  if (args.order_by) pairs.emplace_back("order_by", *args.order_by);
  co_return co_await request_printed(
      api, "GET",
      fmt::format("workspaces/{}/projects/{}/work-items/{}", ws(api), path_segment(args.project),
                  build_query_string(pairs)));
}

awaitable<ApiResult<std::string>> patch(const ApiClient& api, issue::PatchArgs args) {
  json body = json::object();
  put_fields(body, args.title, args.description, args.priority);
  // Has to come before the state: a state name is looked up in the item's own project, which is
  // known only from this reply.
  KORVEL_API_CO_TRY(item, co_await resolve_work_item(api, args.identifier));
  if (args.state) {
    KORVEL_API_CO_TRY(state, co_await state_id(api, item.project_id, *args.state));
    body["state"] = state;
  }
  // The state was the last thing that could fill the body, so empty here means no option was
  // given. An identifier that cannot be resolved is reported before this.
  if (body.empty())
    co_return api_failure("at least one of --state/--title/--description/--priority is required",
                          ApiErrorKind::InvalidRequest);
  co_return co_await request_printed(api, "PATCH", item_path(api, item, ""), std::move(body));
}

awaitable<ApiResult<std::string>> move(const ApiClient& api, issue::MoveArgs args) {
  if (util::trim(args.project).empty())
    co_return api_failure("--project must not be empty", ApiErrorKind::InvalidRequest);
  KORVEL_API_CO_TRY(item, co_await resolve_work_item(api, args.identifier));
  // The target goes out as typed, slug or UUID; it is not resolved on this side.
  json body{{"project", args.project}};
  co_return co_await request_printed(api, "POST", item_path(api, item, "move/"), std::move(body));
}

awaitable<ApiResult<std::string>> search(const ApiClient& api, issue::SearchArgs args) {
  // A blank query fails here, before any request. The project is a filter in the query string, not
  // part of the path as it is in list.
  KORVEL_API_CO_TRY(pairs, build_search_query(args));
  co_return co_await request_printed(api, "GET",
                                     fmt::format("workspaces/{}/work-items/search/advanced/{}",
                                                 ws(api), build_query_string(pairs)),
                                     std::nullopt, cloud::ReplyShape::kCollection);
}

awaitable<ApiResult<std::string>> attach_code_review(const ApiClient& api,
                                                     issue::AttachReviewArgs args) {
  // The trimmed text is both what is tested and what is sent. The test comes before the item
  // lookup, so a blank URL costs no request.
  std::string url(util::trim(args.url));
  if (url.empty()) co_return api_failure("--url must not be empty", ApiErrorKind::InvalidRequest);
  KORVEL_API_CO_TRY(item, co_await resolve_work_item(api, args.identifier));
  json body{{"url", url}};
  co_return co_await request_printed(api, "POST", item_path(api, item, "code-reviews/"),
                                     std::move(body));
}

awaitable<ApiResult<std::string>> re_tick(const ApiClient& api, issue::ReTick args) {
  KORVEL_API_CO_TRY(item, co_await resolve_work_item(api, args.identifier));
  // The path says everything the action needs, so the body is an empty object.
  co_return co_await request_printed(api, "POST", item_path(api, item, "re-tick/"), json::object());
}

// One handler per subcommand: the record is moved into the steps.
template <typename Record, typename Step>
void set_issue_handler(HandlerTable& table, Step step) {
  // The handler is filed under the record type and stays in the table after this function returns,
  // so it holds its own copy of step.
  table.set<Record>([step](Record args, FlowContext& ctx) -> FlowResult {
    return run_rest_command(ctx, [&](const ApiClient& api) { return step(api, ctx, args); });
  });
}

}  // namespace issue_flow

// Splits the text at empty lines, trims each piece, drops the blank ones and wraps the rest in
// paragraphs, escaping HTML characters. "a<b\nc\n\nd" gives "<p>a&lt;b<br/>c</p><p>d</p>".
// Markdown is not interpreted; its marks stay as plain text.
std::string description_to_html(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // With `<=`, a text that ends in two newlines gets one last pass over an empty piece. That is
  // valid: start is at most size(), which substr accepts.
  while (start <= text.size()) {
    std::size_t end = text.find("\n\n", start);
    // Trimming also absorbs an odd newline: in "a\n\n\nb" the second piece is "\nb", which becomes
    // "b" and not a leading line break.
    std::string_view piece = util::trim(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!piece.empty()) {
      std::string para;
      for (char c : piece) {
        switch (c) {
          case '&':
            para += "&amp;";
            break;
          case '<':
            para += "&lt;";
            break;
          case '>':
            para += "&gt;";
            break;
          case '"':
            para += "&quot;";
            break;
          case '\'':
            para += "&#x27;";
            break;
          case '\n':
            para += "<br/>";
            break;
          // Bytes of multi-byte UTF-8 characters are all 0x80 or above, so they match no case and
          // pass through whole.
          default:
            para += c;
        }
      }
      out += "<p>" + para + "</p>";
    }
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  // Blank input still gives one empty paragraph, so an empty description is sent as "<p></p>" and
  // not as an empty string.
  return out.empty() ? "<p></p>" : out;
}

// Builds the part from the question mark on, or nothing when there are no pairs, so it can be
// appended to any path. Only values are percent-encoded; keys go out as they are and have to be
// plain names. The pair q and "a b&c" gives "?q=a%20b%26c".
std::string build_query_string(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // out is empty only before the first pair, so it alone decides between the two separators.
    out += out.empty() ? '?' : '&';
    out += key;
    out += '=';
    // Unsigned, because a byte of 0x80 or above could be negative as a plain char and would not
    // print as two hex digits. An é, the bytes C3 A9, becomes %C3%A9.
    for (unsigned char c : value) {
      bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_' || c == '~';
      if (keep) {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
  }
  return out;
}

// Kept apart from the request so that the choice of parameters can be run without a server. A
// blank query is its only failure.
cloud::ApiResult<std::vector<std::pair<std::string, std::string>>> build_search_query(
    const issue::SearchArgs& args) {
  std::string q(util::trim(args.query));
  if (q.empty())
    return api_failure("search query must not be empty", cloud::ApiErrorKind::InvalidRequest);
  std::vector<std::pair<std::string, std::string>> pairs{{"q", q}};
  // A blank project means no scope, so the whole workspace is searched; list refuses the same
  // input.
  if (args.project && !util::trim(*args.project).empty())
    pairs.emplace_back("project", std::string(util::trim(*args.project)));
  // "all" means no filter, so it is left out. Another value is passed on unchecked.
  if (args.status != "all") pairs.emplace_back("status", args.status);
  if (args.since) pairs.emplace_back("since", *args.since);
  if (args.limit) pairs.emplace_back("limit", std::to_string(*args.limit));
  if (args.sort) pairs.emplace_back("sort", *args.sort);
  return pairs;
}

// Sets one handler for each alternative of IssueCommand; a type added to the variant needs an
// entry here too. The qualified calls keep names such as get and move from finding other functions
// through argument-dependent lookup.
void install_issue_handlers(HandlerTable& table) {
  using namespace issue_flow;
  set_issue_handler<issue::Get>(table, [](auto& api, auto&, auto& a) { return issue_flow::get(api, a); });
  // create is the one step that also needs the context: its paths lead to the config file with the
  // default project.
  set_issue_handler<issue::CreateArgs>(
      table, [](auto& api, auto& ctx, auto& a) { return issue_flow::create(api, ctx.paths, a); });
  set_issue_handler<issue::ListArgs>(table, [](auto& api, auto&, auto& a) { return issue_flow::list(api, a); });
  set_issue_handler<issue::PatchArgs>(table,
                                      [](auto& api, auto&, auto& a) { return issue_flow::patch(api, a); });
  set_issue_handler<issue::MoveArgs>(table, [](auto& api, auto&, auto& a) { return issue_flow::move(api, a); });
  set_issue_handler<issue::SearchArgs>(table,
                                       [](auto& api, auto&, auto& a) { return issue_flow::search(api, a); });
  set_issue_handler<issue::AttachReview>(
      table, [](auto& api, auto&, auto& a) { return issue_flow::attach_code_review(api, a.args); });
  // Both attach records are unwrapped to the same arguments and run the same step.
  set_issue_handler<issue::AttachPr>(
      table, [](auto& api, auto&, auto& a) { return issue_flow::attach_code_review(api, a.args); });
  set_issue_handler<issue::ReTick>(table,
                                   [](auto& api, auto&, auto& a) { return issue_flow::re_tick(api, a); });
}

}  // namespace korvel::cli
