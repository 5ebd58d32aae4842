// Creating a runner in the cloud for a project on this development machine,
// and storing the new runner's credentials. Writing the [[runner]] table and
// undoing local steps (by deleting the runner again, runner_delete.h) are the
// callers' work.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cloud/cloud_client.h"
#include "cloud/replies.h"
#include "cloud/transport_error.h"
#include "util/uuid.h"

namespace korvel::cloud {

struct CreateRunnerInput {
  util::Uuid dev_machine_id;
  std::string project;     // as the user named it
  std::string host_label;  // label of this machine
  std::optional<std::string> workspace_slug;
  std::optional<std::string> name;  // none lets the cloud choose
  std::optional<std::string> pod;
};

// The request body: compact JSON, members in ascending order of name
// (dev_machine_id, host_label, name, pod, project, workspace_slug), each
// optional one only when given (an empty given value is sent).
std::string create_runner_body(const CreateRunnerInput& input);

// POST {base_url}/api/v1/runner/runners/ with "X-Api-Key: {api_key}" and
// create_runner_body. One exchange, never retried. Results:
//  - a URL that is neither https nor http on a loopback host: Local, nothing sent;
//  - no response: classify_request_error;
//  - a status outside 200-299: classify_http_status of the body text;
//  - a success whose body cannot be read or is not one EnrollResponse: Protocol
//    "create_runner body: {description}" (the cloud has created the runner then).
boost::asio::awaitable<TransportResult<EnrollResponse>> create_runner_in_cloud(
    const CloudClient& client, std::string api_key, CreateRunnerInput input);

// Writes the runner's credentials file at `credentials_path` (usually
// config::runner_credentials_path of the runner's folder) through
// write_credentials_file. A failure is Network holding the whole chain, file
// and OS error ("network: writing {path}: Permission denied (os error 13)").
boost::asio::awaitable<TransportResult<void>> save_runner_credentials(
    std::filesystem::path credentials_path, std::string runner_name, std::string refresh_token,
    util::Uuid runner_id, std::uint64_t refresh_token_generation);

}  // namespace korvel::cloud
