// The machine-level control session: one long-poll loop per developer machine,
// beside the runners' own sessions, through which the cloud sends commands for
// the machine as a whole. The one it acts on is create_runner (create_runner.h).
//
//   spawn(ex, run_machine_control(handles, cloud, machine_token, dev_machine_id));
//
// Every request carries "Authorization: Bearer {machine token}". Failures are
// retried with a delay of 1 s doubling to 30 s; a revoked machine (the
// membership, the machine token or the dev machine) ends the task. The daemon's
// shutdown request ends it at its next wait, closing an open session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>

#include "cloud/cloud_client.h"
#include "state/runner_instance.h"
#include "util/uuid.h"

namespace korvel::daemon {

inline constexpr std::string_view kMachineControlTarget = "korvel::daemon::machine_control";
inline constexpr std::chrono::seconds kMachinePollLimit{30};  // the cloud holds a poll 25 s
inline constexpr std::uint64_t kMachineBackoffCapSecs = 30;
inline constexpr std::size_t kSeenMachineIds = 256;

// What the session and the runner creation share.
struct MachineControlContext {
  cloud::CloudClient cloud;
  std::string machine_token;
  util::Uuid dev_machine_id;
  state::DaemonHandles handles;
};

// The message ids handled lately, so a redelivered message is not acted on
// twice. Past kSeenMachineIds the oldest id is dropped: a set that emptied
// itself would let a redelivered create_runner whose acknowledgement was lost
// create a second runner.
class SeenMessageIds {
 public:
  // True when `mid` is new (and now remembered).
  bool insert(const std::string& mid);
  bool contains(const std::string& mid) const { return ids_.contains(mid); }
  std::size_t size() const { return ids_.size(); }

 private:
  std::unordered_set<std::string> ids_;
  std::deque<std::string> order_;
};

boost::asio::awaitable<void> run_machine_control(state::DaemonHandles handles,
                                                 cloud::CloudClient cloud,
                                                 std::string machine_token,
                                                 util::Uuid dev_machine_id);

// The next delay after a failure that waited `secs`: doubled, at most 30.
std::uint64_t next_machine_backoff(std::uint64_t secs);

// "{base}/api/v1/runner/dev-machines/{id}/" followed by `rest`.
std::string machine_url(const MachineControlContext& ctx, std::string_view rest);

}  // namespace korvel::daemon
