// One runner's live bundle in the daemon, and the daemon-wide handles every
// long-lived task shares: the four tables, the cloud client, the services the
// daemon was given at start-up and the daemon's own state record.
//
// A RunnerInstance is a record of shared handles: copies (the registry keeps
// one, the tasks take what they need) share every channel and cell. Its two
// receivers sit in take-once slots, so an instance can be started only once.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cloud/cloud_client.h"
#include "cloud/long_poll.h"
#include "cloud/replies.h"
#include "cloud/session_transport.h"
#include "config/config.h"
#include "config/paths.h"
#include "ipc/doctor_report.h"
#include "state/approval_router_handle.h"
#include "state/chat_admissions.h"
#include "state/chat_session.h"
#include "state/entries_in_hand.h"
#include "state/open_chat_turns.h"
#include "state/outbound_sender.h"
#include "state/run_context.h"
#include "state/shared_state.h"
#include "util/async/channel.h"
#include "util/async/mutex.h"
#include "util/async/runtime.h"
#include "util/async/rw_lock.h"
#include "util/uuid.h"
#include "workspace/pool.h"

namespace korvel::platform {
class LocalListener;
}

namespace korvel::state {

// A value that can be taken out once; later takes find nothing.
template <typename T>
class TakeOnce {
 public:
  explicit TakeOnce(T value) : value_(std::move(value)) {}
  std::optional<T> take() {
    std::lock_guard lock(m_);
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }
  bool taken() const {
    std::lock_guard lock(m_);
    return !value_.has_value();
  }

 private:
  mutable std::mutex m_;
  std::optional<T> value_;
};

struct RunnerInstance {
  OutboundSender outbound;
  std::string name;
  // Shared by every copy: the registry's, the runner loop's and the chat
  // runtime's each would otherwise hold a whole configuration of its own.
  std::shared_ptr<const config::RunnerConfig> config;
  util::Uuid runner_id;
  std::filesystem::path data_dir;  // data_dir/runners/<runner id>
  DaemonSharedState state;         // made from the one-runner configuration
  std::shared_ptr<ApprovalRouterHandle> approval_router;
  // The mailbox: the cloud session loop fills it, the runner loop drains it.
  async::Sender<cloud::MailboxEntry> mailbox_tx;
  std::shared_ptr<TakeOnce<async::Receiver<cloud::MailboxEntry>>> mailbox_rx;
  // Stream ids the runner loop has handled, back to the session loop.
  async::UnboundedSender<std::string> ack_tx;
  std::shared_ptr<TakeOnce<async::Receiver<std::string>>> ack_rx;
  // Message ids of entries the runner loop refused, back to the session
  // loop's seen set.
  std::shared_ptr<cloud::RefusedFrames> refused_frames;
  // Set when the runner is being torn down (removal); the session loop then
  // takes a closed mailbox as the end, not as a fault.
  std::shared_ptr<std::atomic<bool>> teardown;
  // The agent program's version, once the probe has found it.
  std::shared_ptr<Cell<std::optional<std::string>>> agent_version;
  // Absent when the daemon runs without cloud access.
  std::shared_ptr<cloud::RunnerTransport> transport;
  // Set by the daemon's stop or the runner's removal; every chat session of
  // the runner, the cloud's and the desktop's, watches it.
  std::shared_ptr<ChatDrain> chat_drain = std::make_shared<ChatDrain>();
  // What the runner loop is handling, which the daemon's stop lets it finish
  // and acknowledge before the session's last poll.
  std::shared_ptr<EntriesInHand> entries_in_hand = std::make_shared<EntriesInHand>();
  // The cloud's chat messages the runner admitted (never null once made).
  std::shared_ptr<ChatAdmissions> chat_admissions;
};

// Builds the record's channels and cells (mailbox of 64, unbounded acks), the
// runner's own state from the one-runner configuration sharing `version`, and
// installs `router` in it. Never fails.
RunnerInstance new_runner_instance(const config::RunnerConfig& runner, const config::Paths& paths,
                                   OutboundSender outbound,
                                   std::shared_ptr<cloud::RunnerTransport> transport,
                                   const config::Config& config, StatusVersion version,
                                   std::shared_ptr<ApprovalRouterHandle> router);

// Work-directory name → that directory's pool (only pools that started).
using PoolTable = async::RwLock<std::map<std::string, workspace::WorktreePool>>;
// Runner id → the sending end of that runner's mailbox.
using MailboxTable = async::RwLock<std::map<util::Uuid, async::Sender<cloud::MailboxEntry>>>;

struct RunnerTableEntry {
  OutboundSender outbound;
  DaemonSharedState state;  // holds the in-flight run cell the drain reads
  std::string name;
};
using RunnerTable = async::RwLock<std::map<util::Uuid, RunnerTableEntry>>;

// Runner id → a copy of the runner's instance: the active runners.
class RunnerRegistry {
 public:
  bool contains(const util::Uuid& id) const;
  void insert(const RunnerInstance& instance);
  void erase(const util::Uuid& id);
  std::optional<RunnerInstance> find(const util::Uuid& id) const;
  // Copies of every instance, in runner id order.
  std::vector<RunnerInstance> lookup_runner() const;
  std::size_t size() const;

 private:
  mutable std::mutex m_;
  std::map<util::Uuid, RunnerInstance> runners_;
};

// Runners whose session ended for good (revoked, a refresh token replayed,
// …): out of the registry, but kept here with their record, whose end_reason
// says why, so the status still names them. Activation and removal take them
// out; so does a config.toml that no longer holds them (a removal the daemon
// was not told of).
class EndedRunners {
 public:
  void insert(const util::Uuid& id, DaemonSharedState state);
  void erase(const util::Uuid& id);
  // Copies, in runner id order.
  std::vector<std::pair<util::Uuid, DaemonSharedState>> list() const;
  // The runner ids config.toml holds, read again only when the file changed
  // since the last read; nothing when it cannot be read. Blocking.
  std::optional<std::set<util::Uuid>> configured_ids(const config::Paths& paths);

 private:
  struct FileStamp {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified{};
    bool operator==(const FileStamp&) const = default;
  };
  mutable std::mutex m_;
  std::map<util::Uuid, DaemonSharedState> runners_;
  std::optional<FileStamp> read_stamp_;
  std::set<util::Uuid> read_ids_;
};

struct DaemonHandles;
struct IpcContext;

// What the verified self-update did; the daemon only acts on `swapped`.
struct SelfUpdateOutcome {
  enum class Kind {
    AlreadyLatest,
    Available,  // a check-only run found `version`
    Swapped,    // `version` is on disk now; it takes effect at the next start
  };
  Kind kind = Kind::AlreadyLatest;
  std::string version;
  bool operator==(const SelfUpdateOutcome&) const = default;
};

// A runner the cloud has just created, to be written into config.toml.
struct PersistRunnerRequest {
  cloud::EnrollResponse reply;
  std::string cloud_url;                             // the daemon's configured cloud
  std::optional<std::filesystem::path> working_dir;  // none: the runner's own folder
  config::AgentKind agent = config::kDefaultAgentKind;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
};

// The parts of the daemon that other libraries build, handed in at start-up so
// the daemon core does not depend on them; tests give doubles. An absent
// service is left out (its step is logged and skipped).
struct DaemonServices {
  // The run task's body (the run library's run_assigned).
  RunExecutor run_assigned;
  // The chat session task's body (the chat library's run_chat_session).
  ChatSessionRunner run_chat_session;
  // Ends what a chat turn a killed daemon lost left of its agent (the chat
  // library's end_lost_chat_turn), leaving its conversation. May be empty.
  std::function<boost::asio::awaitable<void>(config::RunnerConfig runner, OpenChatTurn turn)>
      end_lost_chat_turn;
  // A new, empty approval router for a runner.
  std::function<std::shared_ptr<ApprovalRouterHandle>()> new_approval_router;
  // The IPC server task; it logs its own failure and ends.
  std::function<boost::asio::awaitable<void>(IpcContext)> run_ipc_server;
  // The machine-level control session.
  std::function<boost::asio::awaitable<void>(DaemonHandles handles, cloud::CloudClient cloud,
                                             std::string machine_token, util::Uuid machine_id)>
      run_machine_control;
  // The machine's host name for the session-open facts; nothing when unknown
  // (the runner's name is used then).
  std::function<std::optional<std::string>()> host_name;
  // The verified self-update of `korvel update` (signature checked before the
  // executable on disk is replaced); the automatic update swap runs only
  // through it, and not at all without it.
  std::function<boost::asio::awaitable<Result<SelfUpdateOutcome>>(config::Paths paths)> self_update;
  // Writes a cloud-created runner's [[runner]] block and credentials (the
  // handlers' add_runner_block); yields the block as saved.
  std::function<boost::asio::awaitable<Result<config::RunnerConfig>>(config::Paths paths,
                                                                     PersistRunnerRequest request)>
      add_runner_block;
  // The preflight checks of `korvel doctor`, served to the IPC `doctor_run`
  // request; without it that request is refused.
  std::function<boost::asio::awaitable<Result<ipc::Report>>(config::Paths paths,
                                                            std::optional<std::string> runner)>
      run_doctor;
};

// Admits one automatic update swap at a time in the daemon, and none after one
// has succeeded.
struct AutoUpdateLatch {
  std::atomic<bool> running{false};  // a swap task exists
  std::atomic<bool> swapped{false};  // a swap has completed in this process
};

struct DaemonHandles {
  config::Paths paths;
  config::DaemonConfig daemon_config;
  std::optional<cloud::CloudClient> cloud;   // absent when offline
  std::optional<std::string> machine_token;  // a [cli].token with the machine prefix
  std::shared_ptr<PoolTable> pools = std::make_shared<PoolTable>();
  std::shared_ptr<MailboxTable> mailboxes = std::make_shared<MailboxTable>();
  std::shared_ptr<RunnerTable> runners = std::make_shared<RunnerTable>();
  std::shared_ptr<RunnerRegistry> registry = std::make_shared<RunnerRegistry>();
  std::shared_ptr<EndedRunners> ended = std::make_shared<EndedRunners>();
  // Held for the whole of one hot-add, so hot-adds run one at a time.
  std::shared_ptr<async::Mutex<void>> activation_lock = std::make_shared<async::Mutex<void>>();
  // The runs and chat sessions the runner loops start, so the daemon's stop can
  // cancel and await them (null: they run untracked).
  std::shared_ptr<async::TaskGroup> work;
  std::shared_ptr<AutoUpdateLatch> update_latch = std::make_shared<AutoUpdateLatch>();
  // The daemon's own record; its disconnect notifier is the shutdown request.
  DaemonSharedState daemon_state;
  std::shared_ptr<const DaemonServices> services = std::make_shared<DaemonServices>();
};

// What the IPC server is started with.
struct IpcContext {
  std::filesystem::path endpoint;  // the socket file
  config::Paths paths;
  DaemonHandles handles;
  // The first configured runner's state, or the daemon's own without runners:
  // the daemon facts of the snapshot and the target of runner_disconnect.
  DaemonSharedState primary;
  // Bound by the daemon before any runner starts, since a daemon nobody can
  // reach cannot be stopped; the server listens itself when it is null.
  std::shared_ptr<platform::LocalListener> listener;
};

}  // namespace korvel::state
