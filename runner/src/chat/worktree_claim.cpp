#include "chat/worktree_claim.h"

#include <map>
#include <mutex>

#include "util/async/timeout.h"

namespace korvel::chat {

struct RunnerClaims {
  async::Mutex<void> lock;
  async::Notify wanted;
  std::mutex m;
  int waiting = 0;                   // guarded by m
  std::optional<util::Uuid> holder;  // guarded by m
};

namespace {

// Runner id → its claims. Entries stay for the process's life: one small
// record per runner that ever chatted.
std::shared_ptr<RunnerClaims> runner_claims(const util::Uuid& runner_id) {
  static std::mutex m;
  static std::map<util::Uuid, std::shared_ptr<RunnerClaims>> claims;
  std::lock_guard hold(m);
  auto& slot = claims[runner_id];
  if (!slot) slot = std::make_shared<RunnerClaims>();
  return slot;
}

// Counts a waiting session for as long as it waits.
struct Waiting {
  explicit Waiting(RunnerClaims& r) : runner(r) {
    {
      std::lock_guard hold(runner.m);
      ++runner.waiting;
    }
    runner.wanted.notify_waiters();
  }
  ~Waiting() {
    std::lock_guard hold(runner.m);
    --runner.waiting;
  }
  RunnerClaims& runner;
};

}  // namespace

WorktreeClaim::WorktreeClaim(std::shared_ptr<RunnerClaims> runner, async::MutexGuard<void> guard)
    : runner_(std::move(runner)), guard_(std::move(guard)) {}

WorktreeClaim::~WorktreeClaim() {
  if (!runner_) return;  // moved from
  std::lock_guard hold(runner_->m);
  runner_->holder.reset();
}

bool WorktreeClaim::wanted() const {
  std::lock_guard hold(runner_->m);
  return runner_->waiting > 0;
}

async::NotifyListener WorktreeClaim::listen_wanted() const { return runner_->wanted.listen(); }

async::awaitable<Result<WorktreeClaim>> claim_chat_workspace(util::Uuid runner_id,
                                                             util::Uuid session,
                                                             async::Duration limit) {
  std::shared_ptr<RunnerClaims> runner = runner_claims(runner_id);
  std::optional<async::TimedResult<async::MutexGuard<void>>> got;
  {
    Waiting waiting(*runner);
    auto locking = runner->lock.lock();
    auto locked = co_await async::with_timeout(std::move(locking), limit);
    got.emplace(std::move(locked));
  }
  if (!*got) {
    std::optional<util::Uuid> holder;
    {
      std::lock_guard hold(runner->m);
      holder = runner->holder;
    }
    co_return Err(Error::format(
        "the chat workspace of this runner is still held by chat session {}, whose turn or save "
        "did not end in time",
        holder ? holder->to_string() : std::string("(unknown)")));
  }
  {
    std::lock_guard hold(runner->m);
    runner->holder = session;
  }
  co_return WorktreeClaim(std::move(runner), std::move(**got));
}

}  // namespace korvel::chat
