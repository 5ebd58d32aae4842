// Opening and closing a runner's cloud session. The open carries the runner's
// hello facts and records the new session in the transport's state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "cloud/protocol_types.h"
#include "cloud/replies.h"
#include "cloud/session_transport.h"
#include "cloud/transport_error.h"
#include "util/uuid.h"

namespace korvel::cloud {

// A runner's session-open facts.
struct RunnerHello {
  std::string version;
  std::string os;
  std::string arch;
  RunnerStatus status = RunnerStatus::Idle;
  std::optional<util::Uuid> in_flight_run;
  std::optional<std::string> project_slug;
  std::string host_label;
  std::string working_dir;
  // The runner's agent kind key and the version text found for it.
  std::string agent_kind;
  std::string agent_version;
};

// The open request's body, members in their fixed order.
std::string session_open_body(const RunnerHello& hello);

// One POST to ".../runners/{id}/sessions/"; never retries. 409 is SessionEvicted
// with the body's first 256 characters as reason. On success the session becomes
// current_session and queued_endpoint_missing is cleared.
boost::asio::awaitable<TransportResult<OpenSessionResponse>> open_runner_session(
    std::shared_ptr<RunnerTransport> t, RunnerHello hello);

// Best effort: DELETE of the current session, outcome ignored; the session is
// forgotten unless no access token could be had (then nothing is sent).
boost::asio::awaitable<void> close_runner_session(std::shared_ptr<RunnerTransport> t);

}  // namespace korvel::cloud
