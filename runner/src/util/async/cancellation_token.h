// CancellationToken: a sticky cancel flag that tasks can wait on, with child
// tokens. Copies share the same token.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "util/async/waker.h"

namespace korvel::async {

class CancellationToken {
 public:
  CancellationToken();

  // Cancels this token and all its children (transitively). Idempotent.
  void cancel() const;
  bool is_cancelled() const;
  // Completes once cancelled (at once when already cancelled). Cancellable itself.
  awaitable<void> cancelled() const;
  // A new token that is cancelled when this one is (at once when it already is);
  // cancelling the child leaves this token alone.
  CancellationToken child() const;
  Registration arm(const std::shared_ptr<Waker>& w) const;

  struct State {
    mutable std::mutex m;
    bool cancelled = false;                      // guarded by m
    WaitList waiters;                            // guarded by m
    std::vector<std::weak_ptr<State>> children;  // guarded by m
  };

 private:
  explicit CancellationToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace korvel::async
