/*
 * Carries a configuration change to the two places that depend on it: a workspace's context file
 * and a running daemon. The file path resolves settings, builds a client, looks up the project and
 * only then calls a process-wide writer, stopping at the first error. The daemon path makes one
 * IPC call and turns the reply into a Status.
 */
#include "cli/workspace_context.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "cli/cloud_lookup.h"
#include "cloud/api_client.h"
#include "cloud/api_context.h"
#include "ipc/client.h"
#include "ipc/endpoint.h"

namespace korvel::cli {
namespace {

using boost::asio::awaitable;

// The function-local static is built on first use, so a writer can be installed even during static
// initialization.
ContextFileWriter& context_writer() {
  static ContextFileWriter writer = [](const std::filesystem::path&, const std::string&,
                                       const cloud::ProjectRow&) -> Status {
    return Err(Error("the workspace context writer is not available in this build"));
  };
  return writer;
}

}  // namespace

// Pass a non-empty function: calling an empty std::function throws std::bad_function_call.
void set_context_file_writer(ContextFileWriter writer) { context_writer() = std::move(writer); }

awaitable<cloud::ApiResult<void>> write_run_context_file(config::Paths paths,
                                                         std::filesystem::path workspace_dir,
                                                         std::string project_reference) {
  auto context = cloud::resolve_api_context(paths);
  if (!context) co_return std::move(context).error();
  auto ex = co_await boost::asio::this_coro::executor;
  auto api = cloud::build_api_http_client(*context, ex);
  if (!api.ok())
    co_return cloud::ApiError{api.error().message(), std::nullopt,
                              cloud::ApiErrorKind::RequestFailed};
  auto project = co_await resolve_project(*api, std::move(project_reference));
  if (!project) co_return std::move(project).error();
  // The writer is a plain call, not awaited, so it holds the executor's thread until it returns.
  Status written = context_writer()(workspace_dir, api->workspace_slug, *project);
  if (!written.ok())
    co_return cloud::ApiError{written.error().full(), std::nullopt,
                              cloud::ApiErrorKind::RequestFailed};
  co_return cloud::ApiResult<void>();
}

awaitable<Status> activate_managed_runner(config::Paths paths, std::string name) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto connected = co_await ipc::ipc_connect(ex, config::ipc_socket_path(paths));
  // Any connect error ends here as success, whatever its cause.
  if (!connected.ok()) co_return Status();
  ipc::CallOptions options;
  options.limit = std::chrono::seconds(10);
  ipc::Request request = ipc::request::RunnerActivateLocal{std::move(name)};
  auto reply = co_await ipc::ipc_call(*connected, std::move(request), options);
  if (!reply.ok()) {
    // Timeouts are recognised by message text, so this prefix must match the IPC client's wording;
    // otherwise the raw error is returned below.
    if (reply.error().message().starts_with("no reply from the daemon"))
      co_return Err(Error("timed out activating managed runner"));
    co_return Err(std::move(reply).error());
  }
  if (std::holds_alternative<ipc::response::Ack>(*reply)) co_return Status();
  // A refusal with message "busy" becomes "activating managed runner: busy".
  if (const auto* refused = std::get_if<ipc::response::Error>(&*reply))
    co_return Err(Error::format("activating managed runner: {}", refused->error.message));
  co_return Err(Error("unexpected managed runner activation response"));
}

}  // namespace korvel::cli
