/*
 * Turns a command's coroutine of API requests into one printed JSON line and an exit status.
 * Settings come first, then the client, then the steps; an error at one of these stages goes to
 * eprint_line, whose result becomes the status. The other helpers serve the steps, handing
 * failures back as values so that the frame alone prints them.
 */
#include "cli/rest_frame.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <cstdlib>

#include "cli/handler_support.h"
#include "cloud/api_context.h"
#include "config/file_read.h"
#include "platform/http/client.h"
#include "platform/http/url.h"
#include "util/async/runtime.h"
#include "util/json/writer.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::cli {
namespace {

boost::asio::awaitable<int> rest_command_body(config::Paths paths, const RestSteps& steps) {
  auto context = cloud::resolve_api_context(paths);
  if (!context) co_return cloud::eprint_line(context.error());
  auto ex = co_await boost::asio::this_coro::executor;
  auto api = cloud::build_api_http_client(*context, ex);
  if (!api.ok())
    co_return cloud::eprint_line(
        api_failure(api.error().message(), cloud::ApiErrorKind::RequestFailed));
  auto printed = co_await steps(*api);
  if (!printed) co_return cloud::eprint_line(printed.error());
  // A reply printed to a terminal must not drive it (the C1 controls JSON
  // leaves raw); a program reading the line parses the same value.
  std::string line = json::terminal_safe_json(std::move(printed).value());
  line += '\n';
  // Pending standard error text goes out before the reply, which keeps the order where both
  // streams share a terminal.
  std::fflush(stderr);
  // fwrite may only fill the buffer, so a full disk can first show up at the flush; both results
  // count.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
    co_return 1;  // a reply nobody received is not a success
  co_return 0;
}

}  // namespace

// The coroutine holds `steps` by reference, so it must finish before this function returns, as
// block_on ensures.
FlowResult run_rest_command(FlowContext& ctx, RestSteps steps) {
  return ctx.runtime.block_on(rest_command_body(ctx.paths, steps));
}

// An indent of -1 keeps the value on one line; with the default error handler, dump would throw on
// invalid UTF-8.
std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

boost::asio::awaitable<cloud::ApiResult<std::string>> request_printed(
    const cloud::ApiClient& api, std::string method, std::string path,
    std::optional<nlohmann::json> body, cloud::ReplyShape shape) {
  // Built before the send moves `path` away, since the shape check still needs the URL afterwards.
  const std::string url = cloud::api_url(api.cloud_url, path);
  auto reply =
      co_await cloud::api_send_json(api, std::move(method), std::move(path), std::move(body));
  if (!reply) co_return std::move(reply).error();
  if (auto refused = cloud::check_reply_shape(*reply, shape, url)) co_return std::move(*refused);
  co_return compact_json(*reply);
}

cloud::ApiError api_failure(std::string message, cloud::ApiErrorKind kind) {
  return cloud::ApiError{std::move(message), std::nullopt, kind};
}

std::string path_segment(std::string_view value) { return http::encode_path_segment(value); }

std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  // The caller cannot tell an unset variable from a badly encoded one.
  if (!value || !util::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

cloud::ApiResult<std::string> read_body_file(const std::filesystem::path& path,
                                             std::string_view what) {
  // The cloud takes no larger reply than this, and an unbounded read of a
  // device such as /dev/zero would exhaust memory.
  auto text = config::detail::read_utf8_file(path, http::kDefaultMaxBodyBytes);
  if (!text.ok())
    return api_failure(fmt::format("failed reading {} body file {}: {}", what,
                                   util::path_to_utf8(path), text.error().message()),
                       cloud::ApiErrorKind::RequestFailed);
  return std::move(text).value();
}

}  // namespace korvel::cli
