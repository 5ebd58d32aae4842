// The records around a work item: `comment`, `workpad`, `state list`, and the
// workspace's `project list`, `workspace me` and `config set default-project`.
#include <fmt/format.h>

#include "cli/cli_settings.h"
#include "cli/cloud_lookup.h"
#include "cli/comment_args.h"
#include "cli/rest_commands.h"
#include "cli/rest_frame.h"
#include "cli/small_group_args.h"
#include "cli/terminal_text.h"
#include "util/text.h"

namespace korvel::cli {
namespace record_flow {

using boost::asio::awaitable;
using cloud::ApiClient;
using cloud::ApiErrorKind;
using cloud::ApiResult;
using nlohmann::json;

constexpr const char* kIssueEnv = "KORVEL_ISSUE_IDENTIFIER";

std::string ws(const ApiClient& api) { return path_segment(api.workspace_slug); }

std::string item_base(const ApiClient& api, const WorkItemRef& item) {
  return fmt::format("workspaces/{}/projects/{}/work-items/{}/", ws(api),
                     path_segment(item.project_id), path_segment(item.item_id));
}

ApiResult<std::string> read_comment_body(const CommentBodyArgs& args) {
  if (args.body) return *args.body;
  return read_body_file(*args.body_file, "comment");
}

// The argument, else KORVEL_ISSUE_IDENTIFIER, used as is.
ApiResult<std::string> identifier_or_env(const std::optional<std::string>& given,
                                         std::string_view missing) {
  if (given) return *given;
  if (auto env = utf8_env(kIssueEnv)) return *env;
  return api_failure(std::string(missing), ApiErrorKind::InvalidRequest);
}

ApiResult<std::string> workpad_identifier(const std::optional<std::string>& given) {
  return identifier_or_env(given,
                           "workpad requires an issue identifier or KORVEL_ISSUE_IDENTIFIER");
}

cloud::ApiResult<void> build_comment_speaker(json& body, const CommentSpeakerArgs& args) {
  auto present = [](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (!v || util::trim(*v).empty()) return std::nullopt;
    return std::string(util::trim(*v));
  };
  auto speaker = present(args.as_agent);
  auto run_id = present(args.agent_run_id);
  if (!speaker) {
    if (run_id)
      return api_failure(
          "--agent-run-id requires --as-agent so Korvel can mark the comment speaker",
          ApiErrorKind::InvalidRequest);
    return {};
  }
  body["speaker_type"] = "agent";
  body["speaker_label"] = *speaker;
  if (run_id) body["speaker_agent_run_id"] = *run_id;
  return {};
}

awaitable<ApiResult<std::string>> comment_list(const ApiClient& api, comment::List args) {
  KORVEL_API_CO_TRY(item, co_await resolve_work_item(api, args.identifier));
  co_return co_await request_printed(api, "GET", item_base(api, item) + "comments/", std::nullopt,
                                     cloud::ReplyShape::kCollection);
}

awaitable<ApiResult<std::string>> comment_add(const ApiClient& api, comment::Add args) {
  KORVEL_API_CO_TRY(text, read_comment_body(args.body));
  KORVEL_API_CO_TRY(item, co_await resolve_work_item(api, args.identifier));
  json body{{"comment_html", text}};
  if (args.fold) body["labels"] = json::array({"fold"});
  auto speaker = build_comment_speaker(body, args.speaker);
  if (!speaker) co_return std::move(speaker).error();
  co_return co_await request_printed(api, "POST", item_base(api, item) + "comments/",
                                     std::move(body));
}

awaitable<ApiResult<std::string>> comment_update(const ApiClient& api, comment::Update args) {
  KORVEL_API_CO_TRY(text, read_comment_body(args.body));
  KORVEL_API_CO_TRY(item, co_await resolve_work_item(api, args.identifier));
  json body{{"comment_html", text}};
  co_return co_await request_printed(
      api, "PATCH", item_base(api, item) + "comments/" + path_segment(args.comment_id) + "/",
      std::move(body));
}

awaitable<ApiResult<std::string>> workpad_get(const ApiClient& api, workpad::Get args) {
  KORVEL_API_CO_TRY(identifier, workpad_identifier(args.identifier));
  KORVEL_API_CO_TRY(item, co_await resolve_work_item(api, identifier));
  co_return co_await request_printed(api, "GET", item_base(api, item) + "workpad/");
}

awaitable<ApiResult<std::string>> workpad_update(const ApiClient& api, workpad::Update args) {
  KORVEL_API_CO_TRY(text, read_body_file(args.body_file, "workpad"));
  KORVEL_API_CO_TRY(identifier, workpad_identifier(args.identifier));
  KORVEL_API_CO_TRY(item, co_await resolve_work_item(api, identifier));
  json body{{"body", text}};
  co_return co_await request_printed(api, "PATCH", item_base(api, item) + "workpad/",
                                     std::move(body));
}

awaitable<ApiResult<std::string>> state_list(const ApiClient& api, state::List args) {
  KORVEL_API_CO_TRY(target,
                    identifier_or_env(args.project_or_issue,
                                      "state list requires a project UUID, issue identifier, or "
                                      "KORVEL_ISSUE_IDENTIFIER"));
  std::string project = target;
  if (!looks_like_uuid(target)) {
    KORVEL_API_CO_TRY(item, co_await resolve_work_item(api, target));
    project = item.project_id;
  }
  co_return co_await request_printed(
      api, "GET", fmt::format("workspaces/{}/projects/{}/states/", ws(api), path_segment(project)),
      std::nullopt, cloud::ReplyShape::kCollection);
}

// Rows in their declared member order, not sorted.
std::string project_rows_json(const std::vector<cloud::ProjectRow>& rows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    nlohmann::ordered_json row;
    row["id"] = r.id;
    row["identifier"] = r.identifier;
    row["name"] = r.name;
    row["description"] = r.description;
    row["is_default"] = r.is_default;
    out.push_back(std::move(row));
  }
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

awaitable<ApiResult<std::string>> project_list(const ApiClient& api) {
  KORVEL_API_CO_TRY(rows, co_await list_projects(api));
  co_return project_rows_json(rows);
}

awaitable<ApiResult<std::string>> workspace_me(const ApiClient& api) {
  co_return co_await request_printed(api, "GET", "users/me/");
}

// Prints a human line, not JSON: the one REST command that does.
awaitable<ApiResult<std::string>> set_default(const ApiClient& api, config::Paths paths,
                                              std::string reference) {
  KORVEL_API_CO_TRY(project, co_await resolve_project(api, std::move(reference)));
  json body{{"is_default", true}};
  auto patched = co_await cloud::api_send_json(
      api, "PATCH", fmt::format("workspaces/{}/projects/{}/", ws(api), path_segment(project.id)),
      std::move(body));
  if (!patched) co_return std::move(patched).error();
  Status saved = set_default_project(paths, project.identifier);
  if (!saved.ok())
    co_return api_failure(fmt::format("writing default project: {}", saved.error().message()),
                          ApiErrorKind::RequestFailed);
  co_return fmt::format("Set default project to {} ({}).", terminal_safe(project.name),
                        terminal_safe(project.identifier));
}

template <typename Record, typename Step>
void set_record_handler(HandlerTable& table, Step step) {
  table.set<Record>([step](Record args, FlowContext& ctx) -> FlowResult {
    return run_rest_command(ctx, [&](const ApiClient& api) { return step(api, ctx, args); });
  });
}

}  // namespace record_flow

void install_record_handlers(HandlerTable& table) {
  using namespace record_flow;
  set_record_handler<comment::List>(table,
                                    [](auto& api, auto&, auto& a) { return comment_list(api, a); });
  set_record_handler<comment::Add>(table,
                                   [](auto& api, auto&, auto& a) { return comment_add(api, a); });
  set_record_handler<comment::Update>(
      table, [](auto& api, auto&, auto& a) { return comment_update(api, a); });
  set_record_handler<workpad::Get>(table,
                                   [](auto& api, auto&, auto& a) { return workpad_get(api, a); });
  set_record_handler<workpad::Update>(
      table, [](auto& api, auto&, auto& a) { return workpad_update(api, a); });
  set_record_handler<state::List>(table,
                                  [](auto& api, auto&, auto& a) { return state_list(api, a); });
  set_record_handler<project::List>(table,
                                    [](auto& api, auto&, auto&) { return project_list(api); });
  set_record_handler<workspace_cmd::Me>(table,
                                        [](auto& api, auto&, auto&) { return workspace_me(api); });
  set_record_handler<DefaultProject>(
      table, [](auto& api, auto& ctx, auto& a) { return set_default(api, ctx.paths, a.project); });
}

void install_rest_handlers(HandlerTable& table) {
  install_issue_handlers(table);
  install_record_handlers(table);
}

}  // namespace korvel::cli
