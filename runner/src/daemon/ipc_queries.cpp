#include "daemon/ipc_queries.h"

#include <fmt/format.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "ipc/handler_support.h"
#include "platform/local_socket.h"
#include "run/history.h"
#include "run/history_read.h"
#include "run/runs_index.h"
#include "util/async/async.h"
#include "util/log.h"

namespace korvel::daemon {

namespace log = util::log;

namespace {

constexpr std::string_view kQueriesTarget = "korvel::ipc::server";

async::awaitable<Result<run::RunsIndex>> load_index(const QueryRunner& runner) {
  auto load = [dir = runner.data_dir] { return run::load_runs_index(dir); };
  co_return co_await async::spawn_blocking(load);
}

void warn_skipped_index(const QueryRunner& runner, const Error& error) {
  log::warn(kQueriesTarget,
            fmt::format("skipping the runs of runner {}: {}", runner.name, error.full()));
}

// How many history reads run at once, daemon-wide: each holds a file, a
// line and a piece of its reply; more callers wait their turn.
constexpr int kConcurrentHistoryReads = 4;
// What one reply line can carry of events, room left for the envelope and
// the summary (a client reads lines of up to 16 MiB).
constexpr std::size_t kHistoryReplyBudget = platform::kDefaultMaxLine - 64 * 1024;
constexpr std::size_t kHistoryPieceBytes = 256 * 1024;

class HistoryReadGate {
 public:
  // Held by one reader until dropped.
  class Permit {
   public:
    explicit Permit(HistoryReadGate* gate) : gate_(gate) {}
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() {
      gate_->free_.fetch_add(1);
      gate_->freed_.notify_waiters();
    }

   private:
    HistoryReadGate* gate_;
  };

  async::awaitable<std::shared_ptr<Permit>> acquire() {
    for (;;) {
      auto listener = freed_.listen();  // before the check: no lost wake-up
      int n = free_.load();
      while (n > 0) {
        if (free_.compare_exchange_weak(n, n - 1)) co_return std::make_shared<Permit>(this);
      }
      co_await listener.wait();
    }
  }

 private:
  std::atomic<int> free_{kConcurrentHistoryReads};
  async::Notify freed_;
};

HistoryReadGate& history_reads() {
  static HistoryReadGate gate;
  return gate;
}

// The run's events read a piece at a time, each piece on a blocking thread,
// under one daemon-wide permit for as long as the reply is being written.
struct HistoryStream {
  std::shared_ptr<HistoryReadGate::Permit> permit;
  std::optional<run::HistoryEventReader> reader;
  util::Uuid run_id;
  std::filesystem::path path;
};

async::awaitable<Result<bool>> next_history_piece(std::shared_ptr<HistoryStream> s,
                                                  std::string& out) {
  if (!s->permit) s->permit = co_await history_reads().acquire();
  auto read = [s]() -> Result<std::pair<std::string, bool>> {
    if (!s->reader) {
      TRY_ASSIGN(auto opened, run::HistoryEventReader::open(s->path, kHistoryReplyBudget));
      s->reader.emplace(std::move(opened));
    }
    std::string piece;
    TRY_ASSIGN(bool more, s->reader->next(piece, kHistoryPieceBytes));
    return std::make_pair(std::move(piece), more);
  };
  CO_TRY_ASSIGN(auto got, co_await async::spawn_blocking(read));
  out += got.first;
  if (!got.second) {
    if (s->reader->truncated()) {
      log::warn(kQueriesTarget,
                fmt::format("run {} has more history than one reply holds; sending its newest {} "
                            "entries, {} older ones left out",
                            s->run_id.to_string(), s->reader->sent(), s->reader->left_out()));
    }
    s->permit.reset();
  }
  co_return got.second;
}

}  // namespace

async::awaitable<Result<std::vector<ipc::RunSummary>>> list_runs(
    std::vector<QueryRunner> candidates, bool named, std::uint64_t limit) {
  std::vector<ipc::RunSummary> combined;
  const auto per_runner = static_cast<std::size_t>(
      std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max()));
  for (const auto& runner : candidates) {
    auto index = co_await load_index(runner);
    if (!index.ok()) {
      if (named) co_return Err(std::move(index).error());
      warn_skipped_index(runner, index.error());
      continue;
    }
    for (auto& summary : run::list_run_summaries(*index, per_runner)) {
      combined.push_back(std::move(summary));
    }
  }
  co_return ipc::newest_runs(std::move(combined), limit);
}

async::awaitable<Result<ipc::RunReply>> get_run(std::vector<QueryRunner> candidates, bool named,
                                                util::Uuid run_id) {
  std::optional<Error> unreadable;
  for (const auto& runner : candidates) {
    auto index = co_await load_index(runner);
    if (!index.ok()) {
      if (named) co_return Err(std::move(index).error());
      warn_skipped_index(runner, index.error());
      if (!unreadable) unreadable = index.error();
      continue;
    }
    auto found = index->runs.find(run_id);
    if (found == index->runs.end()) continue;

    ipc::RunReply reply;
    reply.summary = found->second;
    auto stream = std::make_shared<HistoryStream>();
    stream->run_id = run_id;
    stream->path = run::run_history_path(runner.data_dir, run_id);
    // Opened before the reply starts, so that a file that cannot be opened
    // is an error reply rather than a run without events.
    stream->permit = co_await history_reads().acquire();
    auto open = [stream]() -> Status {
      TRY_ASSIGN(auto opened, run::HistoryEventReader::open(stream->path, kHistoryReplyBudget));
      stream->reader.emplace(std::move(opened));
      return {};
    };
    CO_TRY(co_await async::spawn_blocking(open));
    reply.next_events = [stream](std::string& out) { return next_history_piece(stream, out); };
    reply.events_left_out = [stream]() -> std::uint64_t {
      return stream->reader ? stream->reader->left_out() : 0;
    };
    co_return reply;
  }
  // A run that may sit in an index that could not be read is not reported
  // as missing.
  if (unreadable) co_return Err(std::move(*unreadable));
  co_return Err(Error("run not found"));
}

async::awaitable<std::vector<ipc::ApprovalRecord>> list_approvals(
    std::vector<QueryRunner> candidates) {
  std::vector<ipc::ApprovalRecord> all;
  for (const auto& runner : candidates) {
    if (!runner.router) continue;
    auto pending = co_await runner.router->list_pending_approvals();
    for (auto& record : pending) all.push_back(std::move(record));
  }
  co_return all;
}

async::awaitable<Status> decide_approval(std::vector<QueryRunner> candidates,
                                         std::string approval_id, ipc::ApprovalDecision decision) {
  for (const auto& runner : candidates) {
    if (!runner.router) continue;
    auto resolved = co_await runner.router->resolve_local_decision(approval_id, decision);
    if (resolved) co_return Status{};
  }
  // Another client (a second terminal UI, the cloud) answered it first: say
  // how, since that is what happens now.
  for (const auto& runner : candidates) {
    if (!runner.router) continue;
    auto earlier = co_await runner.router->recent_resolution(approval_id);
    const auto* how = earlier ? std::get_if<ipc::ApprovalResolved>(&earlier->status) : nullptr;
    if (!how) continue;
    const char* word = how->decision == ipc::ApprovalDecision::Decline ? "declined"
                       : how->decision == ipc::ApprovalDecision::AcceptForSession
                           ? "accepted for the session"
                           : "accepted";
    co_return Err(Error(fmt::format("already answered elsewhere: {}", word)));
  }
  co_return Err(Error("approval not found or already resolved"));
}

}  // namespace korvel::daemon
