// One runner's transport record: its credentials, the shared cloud client, the
// access token with the refresh in flight, and the current session. Shared (by
// shared_ptr) by the runner's session loop, outbound posts and refresh tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cloud/cloud_client.h"
#include "cloud/machine_token.h"
#include "cloud/token_store.h"
#include "util/async/clock.h"
#include "util/async/mutex.h"
#include "util/async/notify.h"
#include "util/time.h"
#include "util/uuid.h"

namespace korvel::cloud {

struct AccessToken {
  std::string token;
  // As the cloud wrote it, on the cloud's clock.
  util::Timestamp expires_at;
  // When the token runs out on this process's monotonic clock: the life the
  // cloud gave it (its expiry against its own clock at the reply), counted from
  // the moment the reply arrived. A local wall clock set hours off neither
  // makes every token look expired on arrival nor keeps a dead one alive.
  async::TimePoint good_until{};
  std::chrono::seconds lifetime{0};
};

struct CurrentSession {
  util::Uuid session_id;
  util::Timestamp server_time;
};

// The outcome of one refresh, shared by everyone waiting for it. `done` fires
// once `ok`/`error_text` are final; a refresh task that is stopped before it
// publishes fires it with `abandoned` set.
struct RefreshFlight {
  async::Event done;
  std::atomic<bool> ok{false};         // written before done fires
  std::atomic<bool> abandoned{false};  // written before done fires
  std::string error_text;              // the TransportError's display text; read after done
};

struct SessionState {
  std::optional<AccessToken> access;
  std::shared_ptr<RefreshFlight> refresh_in_flight;
  std::optional<CurrentSession> current_session;
};

// Where the runner's credentials file stands against the pair in use. Held
// across a write, so saves of one runner never overtake each other.
struct CredentialsSave {
  std::uint64_t saved_generation = 0;  // the newest generation known on disk
  bool pending = false;                // the pair in use is not on disk yet
  bool warned = false;                 // the failure was logged once
  bool retrying = false;               // a retry task is running
};

struct RunnerTransport {
  // credentials.credentials_path is the runner's credentials file; its state the
  // refresh credential and identity.
  RunnerTokenStore credentials;
  CloudClient cloud;
  util::Uuid runner_id;
  async::Mutex<SessionState> state;
  std::atomic<bool> queued_endpoint_missing{false};
  // Persists a rotated refresh token before the transport adopts it.
  CredentialsWriter write_credentials;
  // The wall clock of Retry-After dates and of what the cloud's clock is
  // compared with.
  const util::Clock* wall = &util::system_clock();
  async::Mutex<CredentialsSave> save;
  // Set once the local clock was found to differ from the cloud's, so that it
  // is said once.
  std::atomic<bool> clock_skew_warned{false};
  // Woken by every refresh the cloud accepted: the cloud answers again, and
  // a session loop backing off polls at once.
  async::Notify refreshed;

  RunnerTransport(RunnerTokenStore credentials, CloudClient cloud, util::Uuid runner_id,
                  CredentialsWriter writer)
      : credentials(std::move(credentials)),
        cloud(std::move(cloud)),
        runner_id(runner_id),
        write_credentials(std::move(writer)) {}
};

// "{base_url}/api/v1/runner/runners/{runner_id}" (the id as one encoded segment).
std::string runner_base_url(const RunnerTransport& t);

}  // namespace korvel::cloud
