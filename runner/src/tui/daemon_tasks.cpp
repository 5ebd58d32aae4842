/*
 * Carries the UI's requests to the daemon and to config.toml, and turns each outcome into an App
 * event. A daemon request passes from a DaemonTasks method through the client into a coroutine
 * spawned on the runtime, which hands data or failure text to a callback that posts the event.
 * File work goes to the background runner instead and posts the same way. Code that runs later
 * works on copies of what it needs and reaches the App only through its event sender.
 */
#include "tui/daemon_tasks.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <variant>

#include "config/config_file.h"
#include "config/daemon_reads.h"
#include "config/mutate.h"
#include "ipc/client.h"
#include "ipc/endpoint.h"
#include "tui/app.h"
#include "tui/config_merge.h"
#include "util/async/runtime.h"

namespace korvel::tui {
namespace {

// Applied to each call separately: a decision and the list fetch that follows it are two
// exchanges, each with its own limit.
constexpr std::chrono::seconds kExchangeLimit{5};

// One request on a connection of its own, bounded; the reply, or the failure
// text the UI shows.
async::awaitable<std::variant<ipc::Response, FetchError>> call_daemon(
    std::filesystem::path endpoint, ipc::Request request) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto connected = co_await ipc::ipc_connect(ex, endpoint);
  if (!connected) co_return FetchError{connected.error().full()};
  ipc::CallOptions options;
  options.limit = kExchangeLimit;
  auto reply = co_await ipc::ipc_call(*connected, std::move(request), options);
  if (!reply) co_return FetchError{reply.error().full()};
  co_return std::move(*reply);
}

FetchError unexpected_reply(const ipc::Response& reply) {
  return FetchError{"unexpected: " + ipc::serialize_response(reply)};
}

// Reply is the alternative the request should be answered with, and pick extracts the T that done
// receives. Parameters are taken by value so the coroutine frame owns them, since the client
// method that spawned it returns before the exchange ends.
template <typename Reply, typename T, typename Pick>
async::awaitable<void> exchange(std::filesystem::path endpoint, ipc::Request request,
                                DaemonClient::Done<T> done, Pick pick) {
  // Named first: g++ 12 mishandles by-value arguments of a call inside co_await.
  auto call = call_daemon(std::move(endpoint), std::move(request));
  auto answered = co_await std::move(call);
  // The failure must be ruled out first: std::get<ipc::Response> in the next branch throws when
  // the variant holds a FetchError.
  if (auto* failed = std::get_if<FetchError>(&answered)) {
    done(std::move(*failed));
  } else if (auto* r = std::get_if<Reply>(&std::get<ipc::Response>(answered))) {
    done(Fetched<T>(pick(*r)));
  } else {
    done(unexpected_reply(std::get<ipc::Response>(answered)));
  }
}

// Differs from exchange in treating an error reply as an expected answer: its message goes out
// bare, without the "unexpected: " prefix, because spawn_approval_decision puts its own words in
// front of it.
async::awaitable<void> decide_exchange(std::filesystem::path endpoint,
                                       ipc::request::ApprovalsDecide request,
                                       DaemonClient::Done<std::monostate> done) {
  auto call = call_daemon(std::move(endpoint), ipc::Request(std::move(request)));
  auto answered = co_await std::move(call);
  if (auto* failed = std::get_if<FetchError>(&answered)) {
    done(std::move(*failed));
    co_return;
  }
  const ipc::Response& reply = std::get<ipc::Response>(answered);
  if (std::holds_alternative<ipc::response::Ack>(reply)) {
    done(std::monostate{});
  } else if (auto* refused = std::get_if<ipc::response::Error>(&reply)) {
    done(FetchError{refused->error.message});
  } else {
    done(unexpected_reply(reply));
  }
}

// Each method only spawns its exchange and returns; done is called later from that coroutine.
class IpcDaemonClient : public DaemonClient {
 public:
  explicit IpcDaemonClient(async::Runtime& rt) : rt_(rt) {}
  void status_get(const std::filesystem::path& endpoint, Done<ipc::StatusSnapshot> done) override {
    // Takes a mutable reference so the snapshot can be moved out of the reply held in the
    // coroutine frame.
    auto pick = [](ipc::response::Status& r) { return std::move(r.snapshot); };
    rt_.spawn(exchange<ipc::response::Status>(endpoint, ipc::request::StatusGet{}, std::move(done),
                                              pick));
  }
  void approvals_list(const std::filesystem::path& endpoint, std::optional<std::string> runner,
                      Done<std::vector<ipc::ApprovalRecord>> done) override {
    auto pick = [](ipc::response::Approvals& r) { return std::move(r.approvals); };
    ipc::request::ApprovalsList req{std::move(runner)};
    rt_.spawn(exchange<ipc::response::Approvals>(endpoint, std::move(req), std::move(done), pick));
  }
  void runs_list(const std::filesystem::path& endpoint, std::optional<std::string> runner,
                 Done<std::vector<ipc::RunSummary>> done) override {
    auto pick = [](ipc::response::Runs& r) { return std::move(r.runs); };
    ipc::request::RunsList req{100, std::move(runner)};
    rt_.spawn(exchange<ipc::response::Runs>(endpoint, std::move(req), std::move(done), pick));
  }
  void approvals_decide(const std::filesystem::path& endpoint,
                        ipc::request::ApprovalsDecide request, Done<std::monostate> done) override {
    rt_.spawn(decide_exchange(endpoint, std::move(request), std::move(done)));
  }

 private:
  // Not owned; the runtime must outlive this client.
  async::Runtime& rt_;
};

}  // namespace

std::shared_ptr<DaemonClient> ipc_daemon_client(async::Runtime& runtime) {
  return std::make_shared<IpcDaemonClient>(runtime);
}

void DaemonTasks::spawn_status_load(App& app) {
  // The callback captures a copy of the sender, not app, as it may run on another thread after
  // this method has returned.
  AppEventSender events = app.events;
  client_->status_get(app.data.socket_path, [events](Fetched<ipc::StatusSnapshot> r) {
    events.post(ev::StatusLoaded{std::move(r)});
  });
}

void DaemonTasks::spawn_approvals_load(App& app) {
  AppEventSender events = app.events;
  // Every runner's: a request waiting on a runner that is not selected must
  // still be counted, rung and reachable.
  client_->approvals_list(app.data.socket_path, std::nullopt,
                          [events](Fetched<std::vector<ipc::ApprovalRecord>> r) {
                            events.post(ev::ApprovalsLoaded{std::move(r)});
                          });
}

void DaemonTasks::spawn_runs_load(App& app) {
  AppEventSender events = app.events;
  client_->runs_list(app.data.socket_path, app.data.ipc_runner,
                     [events](Fetched<std::vector<ipc::RunSummary>> r) {
                       events.post(ev::RunsLoaded{std::move(r)});
                     });
}

void DaemonTasks::spawn_approval_decision(App& app, const ev::DecideApproval& decision,
                                          std::optional<std::string> runner_name) {
  AppEventSender events = app.events;
  std::filesystem::path endpoint = app.data.socket_path;
  const std::optional<std::string> list_runner;  // every runner's, as the load
  // Shared ownership keeps the client alive until the decision is answered, since the callback
  // needs it for the second request.
  std::shared_ptr<DaemonClient> client = client_;
  ipc::request::ApprovalsDecide request{decision.approval_id, decision.decision,
                                        std::move(runner_name)};
  std::string approval_id = decision.approval_id;
  client_->approvals_decide(
      endpoint, std::move(request),
      [client, endpoint, list_runner, events, approval_id](Fetched<std::monostate> decided) {
        // Stays empty when the decision was taken. Otherwise it reads, for example, "decision not
        // taken: approval a1 has expired".
        std::optional<std::string> refusal;
        if (auto* err = std::get_if<FetchError>(&decided)) {
          refusal = "decision not taken: " + err->text;
        }
        // Asked from inside the first callback, so the list reflects the decision; sending both
        // requests together could fetch the list before the decision took effect.
        client->approvals_list(
            endpoint, list_runner,
            [events, refusal, approval_id](Fetched<std::vector<ipc::ApprovalRecord>> r) {
              events.post(ev::ApprovalsLoaded{std::move(r), refusal, approval_id});
            });
      });
}

void DaemonTasks::spawn_stop_daemon(App& app) {
  AppEventSender events = app.events;
  ipc::request::ApprovalsDecide request{"__stop__", model::ApprovalDecision::Accept, std::nullopt};
  // Quit is posted from the callback, so the request has been answered or has failed before the UI
  // starts to close.
  client_->approvals_decide(app.data.socket_path, std::move(request),
                            [events](Fetched<std::monostate>) { events.post(ev::Quit{}); });
}

void DaemonTasks::spawn_config_save(App& app, const config::Config& draft,
                                    const std::optional<config::Config>& base, bool keep_mine) {
  AppEventSender events = app.events;
  config::Paths paths = app.data.paths;
  // Read now, so a later set_lock_wait does not affect this save and the background work needs no
  // access to this object.
  const std::chrono::milliseconds wait = lock_wait_;
  background_([events, paths, draft, base, wait, keep_mine] {
    // Filled in by the lambda below; they keep these values if the save fails before the lambda is
    // called, as when the lock stays taken.
    bool conflict = false, changed = false, daemon_changed = false;
    std::vector<std::string> dropped;
    // Bounded: another process may hold the lock for as long as it likes,
    // and the user waits in front of the screen.
    auto saved = config::mutate_config_within(paths, wait, [&](config::Config& disk) -> Status {
      // The merge edits disk in place, so both comparisons below need this copy.
      const config::Config before = disk;
      Status merged = merge_draft_into(disk, draft, base, keep_mine, &dropped);
      // Marks only a refusal by the merge itself. A merged result that fails validation, such as
      // two runners sharing a name, leaves conflict false and shows up only as failure text.
      if (!merged) conflict = true;
      // Compares with the file, not with base: an edit the file already holds counts as no change.
      // It describes the merged config, so it can be true although the save then failed; read it
      // together with result.
      changed = !(disk == before);
      // The file as it was stands for what the running daemon took: a save
      // here that changes what it reads restarts it, and the daemon takes
      // nothing from the file between its restarts.
      daemon_changed = config::daemon_reads_differ(before, disk);
      // A failed status makes the mutation leave the file untouched.
      return merged;
    });
    // The FetchError is a placeholder that one of the two branches below replaces.
    ev::ConfigSaved done{FetchError{},       draft,   conflict,
                         std::move(dropped), changed, daemon_changed};
    if (saved) {
      done.result = std::move(*saved);
    } else {
      done.result = FetchError{saved.error().full()};
    }
    events.post(std::move(done));
  });
}

void DaemonTasks::spawn_config_load(App& app) {
  AppEventSender events = app.events;
  config::Paths paths = app.data.paths;
  background_([events, paths] {
    auto loaded = config::load_config(paths);
    Fetched<std::optional<config::Config>> result;
    if (loaded) {
      result = std::optional<config::Config>(std::move(*loaded));
    } else {
      // A failed load has two meanings, told apart here: no file gives success with an empty
      // optional, while a file that does not parse, such as one holding "[daemon", gives the
      // load's error.
      std::error_code ec;
      // ec is set by the exists call, so it is tested after it; if the check itself fails, the
      // file is not taken for missing.
      if (!std::filesystem::exists(config::config_toml_path(paths), ec) && !ec) {
        result = std::optional<config::Config>();
      } else {
        result = FetchError{loaded.error().full()};
      }
    }
    events.post(ev::ConfigLoaded{std::move(result)});
  });
}

}  // namespace korvel::tui
