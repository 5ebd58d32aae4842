// An in-process stand-in for the cloud: a real HTTP server on 127.0.0.1 that keeps the
// state a real deployment would (runners, rotating refresh tokens, access tokens with
// expiry, sessions with eviction, per-runner message streams with acknowledgement and
// redelivery, the machine control session, enrollment, the user REST API) so tests can
// drive the production client over real sockets and assert on what it sent.
//
// Every public method is thread-safe. Tests seed state (add_runner, add_api_key, …),
// push server messages, inject faults, and read back the request log and state views.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/fake_cloud/fault.h"
#include "util/result.h"

namespace korvel::testing {

// A JSON string cannot hold half a surrogate pair, but a cloud's text can: a
// string holding this marker goes out with the escape "\ud83d" (alone) in its
// place, for the tests of what a reader does with such a message.
inline constexpr std::string_view kLoneSurrogate = "@lone-surrogate@";

struct FakeCloudOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: an ephemeral port; base_url() names the one chosen
  // Worker threads; every held long poll occupies one, so keep it above the number of
  // concurrent pollers plus a margin for posts.
  std::size_t threads = 128;
  // `long_poll_interval_secs` of the welcome in every session-open reply.
  std::uint64_t long_poll_interval_secs = 25;
  // How long an empty runner poll is held before it is answered with no frames;
  // by default the welcome's interval.
  std::optional<std::chrono::milliseconds> poll_hold;
  // How long an empty machine poll is held.
  std::chrono::milliseconds machine_poll_hold{25000};
  // Lifetime of access tokens minted by refresh, enrollment and runner creation.
  std::chrono::seconds access_token_ttl{3600};
  // Tokens the fake issues to machines start with this; a runner whose credential
  // starts with it uses the machine token itself as its bearer token.
  std::string machine_token_prefix = "dm_";
  std::optional<std::string> latest_runner_version;
  std::optional<std::string> min_runner_version;
  // Serve the /__fake/ control endpoints (for the standalone binary).
  bool control_api = false;
  // Every API reply also carries the head a production server behind its
  // proxy sends (server, caching, security and tracing headers, about 1 KiB),
  // so that what a client spends reading a real reply shows in a benchmark.
  bool server_headers = false;
};

// What a runner's credentials file holds after enrollment or creation.
struct RunnerCredentials {
  std::string runner_id;  // lower-case hyphenated
  std::string runner_name;
  std::string refresh_token;
  std::uint64_t refresh_token_generation = 0;
};

struct RunnerSpec {
  std::string name = "runner";
  std::string workspace_slug = "acme";
  std::string pod_slug;
  std::string project_identifier;
  std::optional<std::string> runner_id;      // random v4 when absent
  std::optional<std::string> refresh_token;  // random when absent
  std::uint64_t refresh_token_generation = 1;
};

// The cloud's view of one runner, for assertions.
struct RunnerView {
  std::string runner_id;
  std::string name;
  std::string refresh_token;  // the current one
  std::uint64_t refresh_token_generation = 0;
  std::size_t refreshes = 0;              // successful rotations
  std::optional<std::string> session_id;  // the open session, if any
  std::size_t sessions_opened = 0;
  std::size_t evictions = 0;  // sessions ended by a newer open or evict_session()
  bool revoked = false;
  bool deleted = false;
  std::optional<bool> purge_local;    // of the delete request
  nlohmann::json last_hello;          // body of the latest session open; null before
  nlohmann::json last_heartbeat;      // "status" of the latest poll; null before
  std::vector<std::string> acked;     // every stream id acknowledged, in arrival order
  std::vector<std::string> unacked;   // delivered and not yet acknowledged
  std::size_t pending = 0;            // queued and not yet delivered in the current session
  std::size_t overlapping_polls = 0;  // polls that arrived while another was held
  std::uint64_t polls = 0;            // polls received, every session counted
  bool poll_held = false;             // a poll of the current session waits for frames
};

// Extra members of the next session-open reply of one runner (null: member left out).
struct OpenReplyExtras {
  std::optional<nlohmann::json> welcome;  // replaces the whole welcome object
  nlohmann::json redeliver;
  nlohmann::json resume_ack;
};

// How the device-code login answers. A code expires `expires_in_secs` after its start
// (on the fake's clock: advance_clock moves it) and is then answered "expired_token".
struct DeviceLogin {
  std::size_t pending_polls = 0;           // "authorization_pending" answers before approval
  std::optional<std::string> refuse_with;  // e.g. "access_denied" or "expired_token"
  std::optional<std::string> user_email = std::string("dev@example.com");
  std::uint64_t interval_secs = 1;
  std::uint64_t expires_in_secs = 600;
  // True: a code approves itself after `pending_polls`. False: it stays pending until
  // approve_device_code or deny_device_code decides it.
  bool auto_approve = true;
  // A poll that comes sooner than the code's interval after the previous poll is
  // answered "slow_down", and the code's interval grows by 5 s, as RFC 8628 has it.
  bool enforce_interval = true;
};

enum class DeviceDecision { Pending, Approved, Denied };

struct DeviceCodeView {
  std::string device_code;
  std::string user_code;
  std::uint64_t interval_secs = 0;  // the current one, slow_downs included
  std::size_t polls = 0;
  std::size_t slow_downs = 0;
  DeviceDecision decision = DeviceDecision::Pending;
  bool expired = false;
};

// Which credential a runner creation hands back.
enum class CreatedCredentials {
  RefreshToken,  // per-runner refresh token (the default)
  // `machine_token` and a blank `refresh_token`: the runner uses the machine token. The
  // caller's machine token when it authenticated with one, else one minted for the
  // dev machine (`machine_token_minted` true).
  MachineToken,
  Both,  // a per-runner refresh token and the machine token
};

// Limits behind the assistant's own refusals: a longer message is refused with
// "message_too_long", a post to a thread holding this many messages with "thread_full".
struct AssistantLimits {
  std::size_t max_message_chars = 4000;
  std::size_t max_thread_messages = 100;
};

// The shapes the REST list and item replies take.
struct RestForms {
  // GET projects/ answers a bare JSON array instead of {"results", "count"}.
  bool bare_project_list = false;
  // Work items name their project in `project` (false) or in `project_id` (true).
  bool item_project_id = false;
};

struct MachineSpec {
  std::optional<std::string> dev_machine_id;  // random v4 when absent
  std::optional<std::string> machine_token;   // prefix + random when absent
  std::string workspace_slug = "acme";
};

struct MachineCredentials {
  std::string dev_machine_id;
  std::string machine_token;
};

struct CommandResult {
  std::string request_id;
  nlohmann::json body;
};

struct MachineView {
  std::string dev_machine_id;
  std::optional<std::string> session_id;
  std::size_t sessions_opened = 0;
  bool revoked = false;
  std::vector<std::string> acked;
  std::vector<std::string> unacked;
  std::size_t pending = 0;
  std::vector<CommandResult> command_results;
};

// One request as it reached the server.
struct RecordedRequest {
  Endpoint endpoint = Endpoint::Unknown;
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw text after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::system_clock::time_point time;  // arrival, real clock
  int status = 0;  // of the reply; 0 while in progress or when the connection was dropped
  bool faulted = false;
  // The client's TCP port: requests that came over one connection share it.
  int remote_port = 0;

  // First header of that name, compared without letter case.
  std::optional<std::string> header(std::string_view name) const;
  // The body parsed as JSON; discarded (is_discarded()) when it is not JSON.
  nlohmann::json json_body() const;
};

// One runner POST (run and chat endpoints) with what the fake made of it.
struct RunnerPost {
  Endpoint endpoint = Endpoint::Unknown;
  std::string runner_id;  // of the bearer token
  std::string path;
  std::string run_id;           // run endpoints
  std::string chat_session_id;  // chat endpoints
  std::string message_id;       // chat message endpoints
  std::string action;           // path word: "accept", "events", "queued", "complete", …
  std::string idempotency_key;
  nlohmann::json body;
  bool replay = false;  // an earlier post already carried this key (and body)
};

// A release of the update feed: the executable's bytes and their signature
// file as given; `tampered` serves the bytes with one changed after signing.
struct Release {
  std::string version;
  std::string payload;
  std::string signature;
  bool tampered = false;
};

class FakeCloud {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit FakeCloud(FakeCloudOptions options = {});
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // Binds and starts serving on a background thread; returns once it accepts connections.
  Status start();
  // Wakes every held poll and delay, stops serving and joins the workers. Idempotent.
  void stop();
  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string base_url() const;
  int port() const;

  // ---- time -------------------------------------------------------------------------
  // The clock that access-token expiry and server times are read from (default: system).
  void set_clock(Clock clock);
  // Moves the fake's clock forward (on top of whatever set_clock gave).
  void advance_clock(std::chrono::seconds by);
  // Sets the fake's clock to run `offset` ahead of (negative: behind) what
  // set_clock gives: a cloud whose clock differs from the client's.
  void set_clock_offset(std::chrono::seconds offset);
  // The lifetime of access tokens minted from now on.
  void set_access_token_ttl(std::chrono::seconds ttl);
  void set_poll_hold(std::chrono::milliseconds hold);
  void set_machine_poll_hold(std::chrono::milliseconds hold);

  // ---- runners ----------------------------------------------------------------------
  RunnerCredentials add_runner(RunnerSpec descr = {});
  std::optional<RunnerView> runner(const std::string& runner_id) const;
  // Every runner the cloud has made, deleted ones too.
  std::vector<RunnerView> runners() const;
  // Every access token of the runner is refused with access_token_expired from now on.
  void expire_access_tokens(const std::string& runner_id);
  // Forgets every access token of the runner, as a cloud restarted without its
  // token store does: they are refused with 401 invalid_access_token.
  void forget_access_tokens(const std::string& runner_id);
  // Every request authenticated as the runner is refused with runner_revoked.
  void revoke_runner(const std::string& runner_id);
  // Takes a revocation back, as an admin who restores the runner would.
  void restore_runner(const std::string& runner_id);
  // Ends the runner's current session as a newer open would: its poll gets 409.
  void evict_session(const std::string& runner_id, std::string reason = "evicted by the cloud");
  // Queues a server message for the runner; returns its stream id. `mid` defaults to a
  // fresh UUID; the frame's `type` is the body's "type".
  std::string push_server_message(const std::string& runner_id, nlohmann::json body,
                                  std::optional<std::string> mid = std::nullopt);
  // Queues a frame sent exactly as given (for malformed frames); delivered once, not tracked.
  void push_raw_frame(const std::string& runner_id, nlohmann::json frame);
  // Makes every delivered, unacknowledged message of the runner pending again, as the
  // cloud does when it never saw the ack.
  void requeue_unacked(const std::string& runner_id);
  void set_next_open_extras(const std::string& runner_id, OpenReplyExtras extras);
  // A cloud that hands out work back to back: each time one of the runner's
  // runs has its ending (complete, fail, cancelled) taken for the first time,
  // the next of `assigns` is queued for the runner before the reply leaves.
  void queue_after_ending(const std::string& runner_id, std::vector<nlohmann::json> assigns);
  // Off: a new session of the runner is not handed again what an earlier one
  // delivered and the runner never acknowledged (it is forgotten).
  void set_redelivery(const std::string& runner_id, bool on);
  // With `known_runs_only`, run and chat posts are answered 404 "run_not_found" or
  // "chat_session_not_found" unless the run or chat session was assigned to the posting
  // runner: by an `assign` (run_id) or `chat_warm`/`chat_user_message` (chat_session_id)
  // pushed to it, or by add_run/add_chat_session. Off by default.
  void set_known_runs_only(bool on);
  // The release the update feed announces; none answers 204 (nothing newer).
  void set_release(std::optional<Release> release);
  void add_run(const std::string& runner_id, const std::string& run_id);
  void add_chat_session(const std::string& runner_id, const std::string& chat_session_id);
  // Whether runs/{id}/queued/ exists (a missing endpoint answers a bare 404).
  void set_queued_endpoint_present(bool present);
  std::vector<RunnerPost> runner_posts() const;

  // ---- enrollment and user credentials -----------------------------------------------
  // A one-time enrollment token; its first use creates a runner from `descr`.
  std::string add_enrollment_token(RunnerSpec descr = {}, std::optional<std::string> token = {});
  // A user API key accepted in X-Api-Key (machine tokens are accepted as well).
  std::string add_api_key(std::optional<std::string> key = std::nullopt);
  void revoke_api_key(const std::string& key);

  // ---- the web client ----------------------------------------------------------------
  // A code the browser sign-in hands to the desktop: the first GET of
  // /api/auth/desktop-exchange/ with it and `state` sets a session cookie and
  // redirects to `return_to` ("/" when empty); any use spends it.
  std::string add_sign_in_code(std::string state, std::string return_to = {});
  // The id /api/users/me/ answers for a session (the page's account).
  std::string web_user_id() const;

  // ---- machine control session ------------------------------------------------------
  MachineCredentials add_dev_machine(MachineSpec descr = {});
  std::optional<MachineView> machine(const std::string& dev_machine_id) const;
  std::string push_machine_message(const std::string& dev_machine_id, nlohmann::json body,
                                   std::optional<std::string> mid = std::nullopt);
  // Refuses the machine's token from now on with `code` (machine_token_revoked,
  // dev_machine_revoked or membership_revoked).
  void revoke_machine(const std::string& dev_machine_id,
                      AuthCode code = AuthCode::MachineTokenRevoked);

  // ---- user REST API store ----------------------------------------------------------
  // The workspaces, projects, states, work items, comments, workpads and assistant
  // threads the REST endpoints serve, as one JSON document (see rest_store.h).
  nlohmann::json rest_snapshot() const;
  void add_workspace(const std::string& slug, const std::string& name);
  // Returns the project's id. States default to Backlog, Todo, In Progress, Done.
  std::string add_project(const std::string& workspace_slug, const std::string& identifier,
                          const std::string& name, bool is_default = false);
  // Returns the item's identifier ("<PROJECT>-<n>").
  std::string add_work_item(const std::string& workspace_slug, const std::string& project,
                            const std::string& name);
  // The assistant's answer to the next messages posted to any thread; the thread then
  // reports an active turn for `busy_reads` reads.
  void set_assistant_reply(std::string text, std::size_t busy_reads = 0);
  // The messages ({role, content, ...}; seq is filled in) each next turn adds after the
  // posted message, for roles other than "assistant" (tool_call, tool_result, error).
  void set_assistant_script(std::vector<nlohmann::json> messages, std::size_t busy_reads = 0);
  // The next `times` message posts are refused with `code` (turn_active, thread_full,
  // message_too_long, llm_config_missing, or any other) whatever the thread's state.
  void refuse_assistant_messages(std::string code, std::size_t times = 1);
  // False: every message post is refused with "llm_config_missing".
  void set_assistant_configured(bool configured);
  void set_assistant_limits(AssistantLimits limits);
  void set_rest_forms(RestForms forms);
  // The body of GET users/me/.
  void set_current_user(nlohmann::json user);

  // ---- device-code login ------------------------------------------------------------
  void set_device_login(DeviceLogin login);
  std::vector<DeviceCodeView> device_codes() const;
  // Decides a started code named by its user code or device code; false when unknown.
  bool approve_device_code(const std::string& code,
                           std::optional<std::string> user_email = std::nullopt);
  bool deny_device_code(const std::string& code);

  // ---- runner creation --------------------------------------------------------------
  // Creation refuses a project the workspace lacks (404 "project_not_found"; checked
  // when the REST store has the workspace) and a name another live runner of the
  // workspace has (409 "runner_name_taken"). Deleting a runner with an open session
  // queues a `remove_runner` message for it; that session may still poll and close.
  void set_created_credentials(CreatedCredentials form);
  // Runners created from now on are named `name` by the cloud, whatever the
  // request asked for; none returns to the requested name.
  void set_created_name(std::optional<std::string> name);

  // ---- fault injection --------------------------------------------------------------
  // The next `times` requests to `endpoint` get `fault`; queued faults apply in order.
  void inject_fault(Endpoint endpoint, Fault fault, std::size_t times = 1);
  // Every request to `endpoint` gets `fault` until clear_faults.
  void set_fault(Endpoint endpoint, Fault fault);
  void clear_faults(Endpoint endpoint);
  void clear_faults();
  std::size_t pending_faults(Endpoint endpoint) const;

  // ---- request log ------------------------------------------------------------------
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(Endpoint endpoint) const;
  std::size_t request_count(Endpoint endpoint) const;
  void clear_requests();
  // Blocks until at least `count` requests to `endpoint` have arrived (finished or not).
  bool wait_for_requests(Endpoint endpoint, std::size_t count,
                         std::chrono::milliseconds timeout) const;
  // Blocks until `ready` holds; `ready` runs with the fake's state lock released.
  bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::testing
