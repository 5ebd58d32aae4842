// The /__fake/ control endpoints through which a test drives the standalone fake_cloud
// program: the same operations as FakeCloud's methods, with JSON bodies.
#pragma once

#include "testing/fake_cloud/fake_cloud.h"
#include "testing/fake_cloud/wire.h"

namespace korvel::testing::fake {

// The endpoints (JSON in and out; unknown members are ignored):
//   POST /__fake/runners                 {name, workspace_slug, pod_slug, project_identifier,
//                                         runner_id, refresh_token, refresh_token_generation}
//                                         -> {runner_id, runner_name, refresh_token,
//                                             refresh_token_generation}
//   GET  /__fake/runners                 -> every RunnerView, deleted ones too
//   GET  /__fake/runners/{id}            -> the RunnerView
//   POST /__fake/runners/{id}/messages   {body, mid} -> {stream_id}
//   POST /__fake/runners/{id}/expire | forget-tokens | revoke | requeue | evict {reason}
//   POST /__fake/machines                {dev_machine_id, machine_token, workspace_slug}
//   GET  /__fake/machines/{id}           -> the MachineView
//   POST /__fake/machines/{id}/messages  {body, mid} -> {stream_id}
//   POST /__fake/enrollment-tokens       {runner: {...as for runners}, token} -> {token}
//   POST /__fake/api-keys                {key} -> {key}
//   POST /__fake/faults                  {endpoint: endpoint_name(), fault: {...}, times, always}
//   DELETE /__fake/faults
//   GET  /__fake/requests, DELETE /__fake/requests, GET /__fake/posts[?from=N][?count=1]
//   POST /__fake/clock                   {offset_secs, advance_secs} (offset set, then advanced)
//   POST /__fake/access-tokens           {ttl_secs} the lifetime of tokens minted from now on
//   POST /__fake/poll-hold               {runner_ms, machine_ms}
//   POST /__fake/workspaces {slug, name}, /__fake/projects {workspace, identifier, name,
//        is_default} -> {id}, /__fake/work-items {workspace, project, name} -> {identifier}
//   GET  /__fake/rest                    -> rest_snapshot()
//   GET  /__fake/requests?endpoint=NAME  only the requests to that endpoint
//   POST /__fake/registry {known_runs_only}, /__fake/runners/{id}/runs {run_id},
//        /__fake/runners/{id}/chat-sessions {chat_session_id}
//   POST /__fake/device-login            {pending_polls, refuse_with, user_email,
//                                         interval_secs, expires_in_secs, auto_approve,
//                                         enforce_interval}
//   GET  /__fake/device-codes            -> [{device_code, user_code, interval_secs, polls,
//                                             slow_downs, decision, expired}]
//   POST /__fake/device-codes/{code}/approve {user_email} | deny   (user or device code)
//   POST /__fake/runner-create           {credentials: "refresh_token"|"machine_token"|"both"}
//                                        {name}: the cloud names every new runner so (null: as
//                                        asked)
//   POST /__fake/assistant/script {messages, busy_reads}, /__fake/assistant/refusals
//        {code, times}, /__fake/assistant/config {configured, max_message_chars,
//        max_thread_messages}
//   POST /__fake/rest-forms              {bare_project_list, item_project_id}
//   POST /__fake/current-user            the body of users/me/
// Control requests are not written to the request log.

// Serves one request whose path starts "/__fake/". Runs without the state lock held.
Reply handle_control(FakeCloud& cloud, const Request& req);

nlohmann::json to_json(const RunnerCredentials& c);
nlohmann::json to_json(const RunnerView& v);
nlohmann::json to_json(const MachineView& v);
nlohmann::json to_json(const RecordedRequest& r);
nlohmann::json to_json(const RunnerPost& p);
// {"kind": "respond"|"pass"|"drop", "status", "body", "content_type", "headers": [[n, v]],
//  "delay_ms", "after_handling", "action"}; missing members keep the Fault defaults.
Fault fault_from_json(const nlohmann::json& j);
std::optional<Endpoint> endpoint_from_name(std::string_view name);

}  // namespace korvel::testing::fake
