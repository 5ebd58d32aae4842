// The frame every REST command of the user API runs in (`issue`, `comment`,
// `workpad`, `state list`, `project list`, `workspace me`, `config set
// default-project`, `context init`): resolve the API settings, build the
// client, run the command's requests one after the other, print the result on
// standard output as one line, or one JSON error object on standard error and
// the error's exit status. These commands are called by agents inside runs, so
// their output is JSON only: no "Error: " report, no colour.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/handler_table.h"
#include "cloud/api_client.h"
#include "cloud/api_error.h"

namespace korvel::cli {

// What a REST command prints on success: the text of one line (without its
// line feed).
using RestSteps =
    std::function<boost::asio::awaitable<cloud::ApiResult<std::string>>(const cloud::ApiClient&)>;

// Runs `steps` inside the frame. The settings are resolved and the client is
// built before any step; a failure of either is reported like a request's
// (the client's with its outermost message only, status 1).
FlowResult run_rest_command(FlowContext& ctx, RestSteps steps);

// The reply as the commands print it: compact, members sorted by name, invalid
// UTF-8 written as U+FFFD.
std::string compact_json(const nlohmann::json& value);

// One request whose reply is what the command prints (compact_json); a reply
// of another shape than `shape` fails (cloud::check_reply_shape).
boost::asio::awaitable<cloud::ApiResult<std::string>> request_printed(
    const cloud::ApiClient& api, std::string method, std::string path,
    std::optional<nlohmann::json> body = std::nullopt,
    cloud::ReplyShape shape = cloud::ReplyShape::kObject);

// An ApiError of the commands' own checks (no detail).
cloud::ApiError api_failure(std::string message, cloud::ApiErrorKind kind);

// Each value of a request path, percent-encoded as one segment, so a value
// such as "ENG-1/../../x" can never retarget the request.
std::string path_segment(std::string_view value);

// An environment variable that is set and valid UTF-8 (empty counts as set).
std::optional<std::string> utf8_env(const char* name);

// The whole file as UTF-8 text: "failed reading {what} body file {path}: {os
// message}" (RequestFailed) when it cannot be read or is not UTF-8.
cloud::ApiResult<std::string> read_body_file(const std::filesystem::path& path,
                                             std::string_view what);

}  // namespace korvel::cli

// Inside a coroutine returning an ApiResult: `name` is the value of `expr` (an
// ApiResult), or the coroutine returns its error.
#define KORVEL_API_CO_TRY(name, expr)                                     \
  auto name##_api_result = (expr);                                        \
  if (!name##_api_result) co_return std::move(name##_api_result).error(); \
  auto name = std::move(name##_api_result).value()
