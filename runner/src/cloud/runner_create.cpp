#include "cloud/runner_create.h"

#include "cloud/credentials_store.h"
#include "cloud/enroll.h"
#include "cloud/replies_read.h"
#include "util/json/writer.h"

namespace korvel::cloud {

std::string create_runner_body(const CreateRunnerInput& input) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("dev_machine_id");
  w.string(input.dev_machine_id.to_string());
  w.key("host_label");
  w.string(input.host_label);
  if (input.name) {
    w.key("name");
    w.string(*input.name);
  }
  if (input.pod) {
    w.key("pod");
    w.string(*input.pod);
  }
  w.key("project");
  w.string(input.project);
  if (input.workspace_slug) {
    w.key("workspace_slug");
    w.string(*input.workspace_slug);
  }
  w.end_object();
  return body;
}

boost::asio::awaitable<TransportResult<EnrollResponse>> create_runner_in_cloud(
    const CloudClient& client, std::string api_key, CreateRunnerInput input) {
  http::Request request("POST", client.base_url + "/api/v1/runner/runners/");
  request.header("X-Api-Key", std::move(api_key));
  request.header("Content-Type", "application/json");
  request.with_body(create_runner_body(input));
  // A re-sent creation would make a second runner: one exchange, fresh connection.
  co_return co_await post_for_enroll_reply(client, std::move(request), "create_runner");
}

boost::asio::awaitable<TransportResult<void>> save_runner_credentials(
    std::filesystem::path credentials_path, std::string runner_name, std::string refresh_token,
    util::Uuid runner_id, std::uint64_t refresh_token_generation) {
  RunnerTokenStore store;
  store.credentials_path = std::move(credentials_path);
  {
    // A fresh state nobody else holds: the lock is never contended.
    auto state = co_await store.state->lock();
    state->runner_id = runner_id;
    state->runner_name = std::move(runner_name);
    state->refresh_token = refresh_token;
    state->refresh_token_generation = refresh_token_generation;
  }
  auto written = co_await write_credentials_file(std::move(refresh_token), std::move(store),
                                                 refresh_token_generation);
  if (!written.ok()) co_return TransportError::network(written.error().full());
  co_return TransportResult<void>();
}

}  // namespace korvel::cloud
