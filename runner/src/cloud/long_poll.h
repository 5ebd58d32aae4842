// One long poll of a runner's cloud session: acknowledgements and heartbeat
// out, frames in, each frame id delivered to the mailbox at most once.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "cloud/protocol_types.h"
#include "cloud/server_msg.h"
#include "cloud/session_open.h"
#include "cloud/session_transport.h"
#include "cloud/transport_error.h"
#include "util/async/channel.h"
#include "util/async/notify.h"
#include "util/time.h"
#include "util/uuid.h"

namespace korvel::cloud {

// One item of a runner's mailbox.
struct MailboxEntry {
  ServerMsg message;
  util::Uuid frame_id;
  std::uint32_t protocol_version = kProtocolVersion;
  std::optional<util::Uuid> runner_id;
  // The token the frame is acknowledged with; none for entries the session made.
  std::optional<std::string> stream_id;
  // The frame's message id as the cloud sent it (empty for entries the session
  // made): what the seen set knows the frame by.
  std::string mid{};
};

inline constexpr std::size_t kMailboxCapacity = 64;
inline constexpr std::size_t kSeenFrameCapacity = 4096;

// An insertion-ordered set of frame ids with a fixed capacity; the oldest id
// goes when a new one would exceed it. Hashed with a per-set random key.
class SeenFrames {
 public:
  explicit SeenFrames(std::size_t capacity = kSeenFrameCapacity);
  // True when `mid` was seen; otherwise records it and returns false. An empty
  // `mid` is never recorded.
  bool lookup(const std::string& mid);
  // Drops `mid`, so that its next offer counts as new.
  void forget(const std::string& mid);
  std::size_t size() const { return order_ ? order_->size() : 0; }

 private:
  struct Hash {
    std::uint64_t key;
    std::size_t operator()(const std::string& s) const;
  };
  std::size_t capacity_;
  // Made with the first id: an empty deque already holds a block of its own,
  // and most runners of an idle machine are never sent a frame.
  std::optional<std::deque<std::string>> order_;
  std::unordered_set<std::string, Hash> set_;
};

bool seen_frame_lookup(SeenFrames& seen, const std::string& mid);

// Message ids of entries the runner loop refused and left unacknowledged, on
// their way back to the session loop's seen set: the cloud offers such an
// entry again, and that offer must be handled, not dropped as a duplicate.
// Shared by the two loops; thread-safe.
class RefusedFrames {
 public:
  void add(std::string mid);
  std::vector<std::string> take();

 private:
  std::mutex m_;
  std::vector<std::string> mids_;
};

// What the session reads and changes of the runner's wider state (the daemon's
// shared state, its worktree pool). Every member has a harmless default.
class SessionHooks {
 public:
  virtual ~SessionHooks() = default;
  virtual RunnerStatus status() const { return RunnerStatus::Idle; }
  virtual std::optional<util::Uuid> in_flight_run() const { return std::nullopt; }
  // Adds the observability members ("observed_run_id", "approvals_pending", …)
  // and "free_worktrees" to the heartbeat facts when they apply; `facts` is
  // null until one is added (operator[] makes it an object). May wait.
  virtual boost::asio::awaitable<void> add_heartbeat_facts(nlohmann::json& facts) {
    (void)facts;
    co_return;
  }
  // Bootstrap bookkeeping; bootstrap_failed returns the new failure count (0
  // when the runner keeps none).
  virtual std::uint32_t bootstrap_failed() { return 0; }
  virtual void session_opened() {}
  // A new session replaced one the cloud ended (an eviction, a refused
  // token); its open delivers nothing to the runner.
  virtual void session_reopened() {}
  // A poll carrying the heartbeat sent at `at` was answered.
  virtual void heartbeat_sent(util::Timestamp at) { (void)at; }
  virtual void set_connected(bool connected) { (void)connected; }
  // The link's state: reconnecting while opens or polls fail, idle once one
  // succeeds again.
  virtual void set_runner_status(RunnerStatus status) { (void)status; }
  // Wakes the daemon-level shutdown notification.
  virtual void request_daemon_shutdown() {}
  // The session loop ended on `error` and will not open again.
  virtual void session_ended(const TransportError& error) { (void)error; }
};

// The per-runner state of the cloud session loop.
struct HttpLoopContext {
  RunnerHello hello;
  std::vector<std::string> pending_acks;
  SeenFrames seen;
  std::shared_ptr<RunnerTransport> transport;
  async::Sender<MailboxEntry> mailbox;
  async::Receiver<std::string> acks;
  std::shared_ptr<SessionHooks> hooks = std::make_shared<SessionHooks>();
  async::Notify disconnect;
  // runner_disconnect and runner_reconnect: close the session and keep the
  // runner; open it again.
  async::Notify pause;
  async::Notify resume;
  // The link state those last asked for (true: closed); may be null. The
  // notifiers wake the loop, this says where it should end up, so a request
  // that came while the loop was closing or opening is not lost.
  std::shared_ptr<std::atomic<bool>> paused;
  std::shared_ptr<std::atomic<bool>> teardown;  // may be null
  std::shared_ptr<RefusedFrames> refused;       // may be null
  std::uint64_t long_poll_interval_secs = 25;
  // Frames the polls have returned so far (duplicates included).
  std::uint64_t polled_frames = 0;
  // The poll's URL, built (and checked for credentials) once per session and
  // cloud rather than per poll.
  struct PollUrl {
    std::string base_url;
    util::Uuid session_id;
    std::string url;
    std::optional<TransportError> refusal;  // the URL may not carry credentials
  } poll_url;
};

// What a poll's "status" object says: the runner's status, its run in flight
// and the time, with what the hooks add (null when they add nothing).
struct PollFacts {
  RunnerStatus status = RunnerStatus::Idle;
  std::optional<util::Uuid> in_flight_run;
  util::Timestamp ts;
  nlohmann::json extra;
};

// The poll's body, {"ack":[…],"status":{…}}: the text a tree of the same
// members dumps to (each object's members in name order; a member the hooks
// set wins over the one every poll has).
std::string poll_body(const std::vector<std::string>& acks, PollFacts facts);

// One poll (see the file comment). Errors are reported, never retried here.
boost::asio::awaitable<TransportResult<void>> poll_runner_session(HttpLoopContext& ctx);

// LocalTeardown "runner mailbox closed after teardown: {}" when the teardown
// flag is set, Local "runner mailbox closed: {}" otherwise.
TransportError mailbox_closed_error(const std::shared_ptr<std::atomic<bool>>& teardown,
                                    MailboxEntry unsent);

}  // namespace korvel::cloud
