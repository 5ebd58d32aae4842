// The fake cloud's state machine: everything the endpoints read and change, behind one
// lock, with the condition variable that held long polls and waiters sleep on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testing/fake_cloud/fake_cloud.h"
#include "testing/fake_cloud/wire.h"

namespace korvel::testing::fake {

using Lock = std::unique_lock<std::mutex>;
using TimePoint = std::chrono::system_clock::time_point;

// A stream of server messages for one runner or machine. Each frame is pending until a
// poll delivers it, then delivered until an ack removes it; a new session (or
// requeue) makes delivered frames pending again.
class MessageStream {
 public:
  std::string push(nlohmann::json body, std::optional<std::string> mid);
  void push_raw(nlohmann::json frame);
  bool has_pending() const;
  // The pending frames, oldest first; they become delivered (raw frames are dropped).
  nlohmann::json take_pending();
  void ack(const std::string& stream_id);
  void requeue();
  // Forgets what was delivered and never acknowledged (a cloud that does not
  // hand it out again).
  void drop_unacked();
  std::vector<std::string> unacked() const;
  std::size_t pending() const;

 private:
  struct Entry {
    std::string stream_id;
    nlohmann::json frame;
    bool delivered = false;
    bool tracked = true;
  };
  std::deque<Entry> entries_;
  std::uint64_t next_ = 1;
};

// One session of a runner or machine: the open one, and how older ones ended.
struct SessionBook {
  std::string current;                         // empty when none is open
  std::map<std::string, std::string> evicted;  // session id -> the reason its polls get
  std::set<std::string> closed;
  std::size_t opened = 0;
  std::size_t evictions = 0;
  // Bumped by each poll so an older held poll of the same session lets go.
  std::uint64_t poll_generation = 0;
  bool poll_held = false;
  std::size_t overlapping_polls = 0;

  // Opens a new session, evicting the current one with `reason`; returns its id.
  std::string open(const std::string& reason);
  void evict(const std::string& reason);
  bool close(const std::string& session_id);
  // 409 reason for a session that is not the open one.
  std::string not_current_reason(const std::string& session_id) const;
};

struct RunnerState {
  RunnerSpec descr;
  std::string id;
  // The dev machine whose credentials created it (the desktop's enrolment
  // removes its machines' runners with them).
  std::string dev_machine_id;
  std::string refresh_token;
  std::uint64_t generation = 1;
  std::set<std::string> retired_refresh_tokens;
  std::size_t refreshes = 0;
  bool revoked = false;
  bool deleted = false;
  std::optional<bool> purge_local;
  SessionBook sessions;
  MessageStream stream;
  nlohmann::json last_hello;
  nlohmann::json last_heartbeat;
  std::vector<std::string> acked;
  std::optional<OpenReplyExtras> next_open;
  // A new session is handed what the runner never acknowledged (the default).
  bool redeliver_unacked = true;
};

struct MachineState {
  std::string id;
  std::string token;
  std::string workspace_slug;
  std::string host_label;  // of a desktop's enrolment
  std::optional<AuthCode> revoked;
  SessionBook sessions;
  MessageStream stream;
  std::vector<std::string> acked;
  std::vector<CommandResult> results;
};

struct AccessToken {
  std::string runner_id;
  TimePoint expires_at;
  bool expired_by_hand = false;
};

struct EnrollmentToken {
  RunnerSpec descr;
  bool used = false;
};

struct DeviceCode {
  std::string user_code;
  std::size_t polls = 0;
  std::string access_token;  // the user token handed out on approval
  TimePoint expires_at;
  std::uint64_t interval_secs = 1;  // grows by 5 with each slow_down
  std::optional<TimePoint> last_poll;
  std::size_t slow_downs = 0;
  DeviceDecision decision = DeviceDecision::Pending;
  std::optional<std::string> user_email;  // of the approval
};

// What a runner POST answered, kept under its Idempotency-Key.
struct StoredPost {
  nlohmann::json body;
  Reply reply;
};

// The assistant's behaviour for the next turns.
struct AssistantState {
  // The messages a turn adds after the posted one ({role, content, ...}).
  nlohmann::json script = nlohmann::json::array({{{"role", "assistant"}, {"content", "Done."}}});
  std::size_t busy_reads = 0;
  std::deque<std::string> refusals;  // codes for the next message posts
  bool configured = true;
  AssistantLimits limits;
};

// The web client's side: sign-in codes the hand-off to the desktop exchanges for
// a session cookie, and the sessions with their CSRF tokens.
struct SignInCode {
  std::string state;
  std::string return_to;
};
struct WebSession {
  std::string csrf_token;
};
struct WebState {
  std::map<std::string, SignInCode> sign_in_codes;  // code -> what it was issued with
  std::map<std::string, WebSession> sessions;       // session cookie value -> session
  std::string user_id = "5b7c2d9e-4f1a-4c3b-8e6d-2a9f0b1c7d34";
  std::size_t model_tokens_issued = 0;
};

struct World {
  std::map<std::string, RunnerState> runners;
  std::map<std::string, AccessToken> access_tokens;
  std::map<std::string, MachineState> machines;
  std::map<std::string, EnrollmentToken> enrollment_tokens;
  std::map<std::string, bool> api_keys;  // key -> revoked
  std::map<std::string, DeviceCode> device_codes;
  std::vector<RunnerPost> posts;
  // Runner id + " " + key -> the first post with that key and what it was answered.
  std::map<std::string, StoredPost> idempotent_posts;
  std::map<std::string, std::string> runs;           // run id -> runner id
  std::map<std::string, std::string> chat_sessions;  // chat session id -> runner id
  bool known_runs_only = false;
  std::optional<Release> release;
  bool queued_endpoint_present = true;
  nlohmann::json rest = nlohmann::json::object();
  AssistantState assistant;
  RestForms rest_forms;
  CreatedCredentials created_credentials = CreatedCredentials::RefreshToken;
  // The name the cloud gives every runner it creates, whatever name was asked
  // for (a cloud that chooses names); none: the one asked for.
  std::optional<std::string> created_name;
  nlohmann::json current_user = {
      {"email", "dev@example.com"}, {"first_name", "Dana"}, {"last_name", "Dev"}};
  DeviceLogin device_login;
  std::size_t runners_created = 0;
  WebState web;
  // Runner id -> the assignments handed out, one each time the runner's
  // current run has its ending taken (queue_after_ending).
  std::map<std::string, std::deque<nlohmann::json>> queued_work;
};

struct QueuedFault {
  Fault fault;
  std::size_t remaining = 1;  // SIZE_MAX: until cleared
};

struct Core {
  explicit Core(FakeCloudOptions options);

  FakeCloudOptions opts;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;

  std::string base_url;
  FakeCloud::Clock clock;
  std::chrono::seconds offset{0};
  std::chrono::milliseconds poll_hold;
  std::chrono::milliseconds machine_poll_hold;

  World world;
  std::vector<RecordedRequest> log;
  std::map<Endpoint, std::deque<QueuedFault>> faults;

  // The fake's clock: access-token expiry and server times.
  TimePoint now() const;
  // Sleeps on the condition variable until `ready()` holds, the deadline passes or the
  // fake stops; returns ready().
  template <typename Ready>
  bool wait(Lock& lock, std::chrono::steady_clock::time_point deadline, Ready ready) {
    cv.wait_until(lock, deadline, [&] { return stopping || ready(); });
    return ready();
  }
  void sleep(Lock& lock, std::chrono::milliseconds d);

  RunnerState& create_runner(const RunnerSpec& descr);
  // A fresh access token for the runner; returns it with its expiry.
  std::pair<std::string, TimePoint> mint_access_token(const std::string& runner_id);
  // The EnrollResponse body for a runner just made, with a first access token.
  nlohmann::json enroll_response(RunnerState& runner);
  bool is_machine_token(const std::string& token) const;
  MachineState* machine_by_token(const std::string& token);
  // Registers the run or chat session an assign or chat message hands to a runner.
  void note_assignment(const std::string& runner_id, const nlohmann::json& body);
};

// Random version-4 UUID, lower-case hyphenated.
std::string new_uuid();
// `prefix` followed by 32 random hexadecimal digits.
std::string random_token(std::string_view prefix);
// RFC 3339 in UTC with milliseconds and "Z".
std::string rfc3339(TimePoint t);
// Lower-case hyphenated UUID text, the one form the runner protocol writes.
bool is_canonical_uuid(std::string_view text);

RunnerView runner_view(const RunnerState& r);
MachineView machine_view(const MachineState& m);

}  // namespace korvel::testing::fake
