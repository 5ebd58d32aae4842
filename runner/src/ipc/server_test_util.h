// A test double of the daemon's handlers, and a server running on it over a
// real socket, for the server's tests and its benchmark.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/paths.h"
#include "ipc/chat_runtime.h"
#include "ipc/client.h"
#include "ipc/config_methods.h"
#include "ipc/endpoint.h"
#include "ipc/ipc_test_util.h"
#include "ipc/server.h"
#include "util/async/async.h"

namespace korvel::ipc::testing {

// Answers from canned values; records what it was asked. The status shows
// the status version as `uptime_secs`, so a frame tells which change it saw.
class FakeHandlers : public IpcHandlers {
 public:
  FakeHandlers() : status_(async::watch<std::uint64_t>(0)) {}

  // What a daemon's publish_status_change does.
  void publish() {
    status_.first.send_modify([](std::uint64_t& v) { ++v; });
  }
  std::uint64_t version() const { return status_.first.borrow(); }
  // Subscriptions alive, the template one included.
  std::size_t subscribers() const { return status_.first.receiver_count(); }

  // While set, building a snapshot waits until release() (the template
  // subscription's first snapshot is not held).
  void hold_snapshots() {
    std::lock_guard lock(m_);
    gate_.emplace();
  }
  void release() {
    std::lock_guard lock(m_);
    if (gate_) gate_->set();
    gate_.reset();
  }
  std::size_t snapshots_built() const { return built_; }

  std::optional<config::Paths> paths;  // config methods read these, when set
  std::optional<Error> failure;        // every non-status method fails with it
  std::vector<RunSummary> runs;        // runs_list's answer
  std::atomic<int> stops{0};
  std::atomic<int> reconnects{0};
  std::atomic<int> disconnects{0};
  // approvals_decide's ids, and the chat methods asked, in order.
  std::vector<std::string> decided_ids() const {
    std::lock_guard lock(m_);
    return decided;
  }
  std::vector<std::string> chat_methods_asked() const {
    std::lock_guard lock(m_);
    return chat_methods;
  }
  std::shared_ptr<ChatRuntime> chat_runtime;  // serves the chat methods, when set

  async::awaitable<StatusSnapshot> status_snapshot() override {
    std::optional<async::Event> gate;
    {
      std::lock_guard lock(m_);
      gate = gate_;
    }
    if (gate) co_await gate->wait();
    ++built_;
    StatusSnapshot s;
    s.daemon.cloud_url = "https://cloud.test";
    s.daemon.uptime_secs = version();
    co_return s;
  }
  async::WatchReceiver<std::uint64_t> subscribe_status() override { return status_.second; }

  async::awaitable<Result<nlohmann::json>> config_get() override {
    if (failure) co_return Err(*failure);
    auto read = [p = *paths] { return read_config_json(p); };
    co_return co_await async::spawn_blocking(read);
  }
  async::awaitable<Result<Response>> config_update(request::ConfigUpdate r) override {
    if (failure) co_return Err(*failure);
    auto update = [p = *paths, patch = std::move(r.patch)] { return update_config_file(p, patch); };
    auto outcome = co_await async::spawn_blocking(update);
    if (!outcome.ok()) co_return Err(std::move(outcome).error());
    if (auto* refusal = std::get_if<RpcError>(&*outcome)) co_return response::Error{*refusal};
    publish();
    co_return response::Ack{};
  }
  async::awaitable<Result<std::vector<RunSummary>>> runs_list(request::RunsList) override {
    if (failure) co_return Err(*failure);
    co_return runs;
  }
  async::awaitable<Result<RunReply>> runs_get(request::RunsGet r) override {
    if (failure) co_return Err(*failure);
    RunDetail d;
    d.summary.run_id = r.run_id;
    d.summary.status = "completed";
    d.events.push_back(nlohmann::json{{"kind", "lifecycle"}});
    co_return run_reply_of(std::move(d));
  }
  async::awaitable<Result<std::vector<ApprovalRecord>>> approvals_list(
      request::ApprovalsList) override {
    if (failure) co_return Err(*failure);
    co_return std::vector<ApprovalRecord>{};
  }
  async::awaitable<Status> approvals_decide(request::ApprovalsDecide r) override {
    if (failure) co_return Err(*failure);
    std::lock_guard lock(m_);
    decided.push_back(r.approval_id);
    co_return Status{};
  }
  async::awaitable<Result<Report>> doctor_run(request::DoctorRun) override {
    if (failure) co_return Err(*failure);
    Report report;
    report.checks.push_back(Check{"git", true, "git version 2", false});
    co_return report;
  }
  async::awaitable<Status> runner_activate_local(request::RunnerActivateLocal) override {
    if (failure) co_return Err(*failure);
    co_return Status{};
  }
  async::awaitable<Status> runner_remove_local(request::RunnerRemoveLocal) override {
    if (failure) co_return Err(*failure);
    co_return Status{};
  }
  async::awaitable<Status> runner_reconnect() override {
    ++reconnects;
    co_return Status{};
  }
  async::awaitable<Status> runner_disconnect() override {
    ++disconnects;
    co_return Status{};
  }
  // A streamed exchange: one progress frame, then the ending reply.
  async::awaitable<Result<Response>> chat(Request r, FrameWriter& out) override {
    {
      std::lock_guard lock(m_);
      chat_methods.emplace_back(method_name(r));
    }
    if (failure) co_return Err(*failure);
    if (chat_runtime) co_return co_await dispatch_chat(*chat_runtime, std::move(r), out);
    Response progress = response::ChatEvent{util::Uuid(), 1, "progress", nlohmann::json(1)};
    CO_TRY(co_await out.write(progress));
    co_return response::Ack{};
  }
  void request_stop() override { ++stops; }

 private:
  std::pair<async::WatchSender<std::uint64_t>, async::WatchReceiver<std::uint64_t>> status_;
  mutable std::mutex m_;
  std::optional<async::Event> gate_;      // guarded by m_
  std::vector<std::string> decided;       // guarded by m_
  std::vector<std::string> chat_methods;  // guarded by m_
  std::atomic<std::size_t> built_{0};
};

// A server on a fresh endpoint, running until destroyed.
class TestServer {
 public:
  explicit TestServer(
      async::Runtime& rt, std::shared_ptr<IpcHandlers> handlers, IpcServerOptions options = {},
      std::function<std::unique_ptr<IpcAcceptor>(std::unique_ptr<IpcAcceptor>)> wrap = nullptr)
      : rt_(rt), endpoint_(unique_endpoint("server")), record_(hold_daemon_record(endpoint_)) {
    auto listener = ipc_listen(rt.get_executor(), endpoint_);
    if (!listener.ok()) throw std::runtime_error(listener.error().full());
    auto acceptor = listener_acceptor(std::move(listener).value());
    if (wrap) acceptor = wrap(std::move(acceptor));
    task_ = rt.spawn(run_ipc_server(std::move(acceptor), std::move(handlers), options));
  }
  ~TestServer() { task_.cancel(); }

  const std::filesystem::path& endpoint() const { return endpoint_; }

  IpcConnection connect() {
    auto c = run(rt_, ipc_connect(rt_.get_executor(), endpoint_));
    if (!c.ok()) throw std::runtime_error(c.error().full());
    return std::move(c).value();
  }
  // One request on a fresh connection.
  Response call(Request request) {
    auto c = connect();
    auto r = run(rt_, ipc_call(c, std::move(request)));
    if (!r.ok()) throw std::runtime_error(r.error().full());
    return std::move(r).value();
  }

 private:
  async::Runtime& rt_;
  std::filesystem::path endpoint_;
  platform::FileLock record_;
  async::TaskHandle<void> task_;
};

}  // namespace korvel::ipc::testing
