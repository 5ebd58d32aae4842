#include "workspace/pool_error.h"

#include <fmt/format.h>

namespace korvel::workspace {

PoolError PoolError::unhealthy(std::string workdir, std::string reason) {
  return PoolError{Kind::Unhealthy, std::move(workdir), std::move(reason)};
}

PoolError PoolError::cancelled() { return PoolError{Kind::Cancelled, {}, {}}; }

PoolError PoolError::checkout_failed(std::string message) {
  return PoolError{Kind::CheckoutFailed, {}, std::move(message)};
}

PoolError PoolError::branch_refused(std::string message) {
  return PoolError{Kind::BranchRefused, {}, std::move(message)};
}

PoolError PoolError::owner_gone() { return PoolError{Kind::OwnerGone, {}, {}}; }

std::string PoolError::text() const {
  switch (kind) {
    case Kind::Unhealthy:
      return fmt::format("worktree pool for {} is unhealthy: {}", workdir, detail);
    case Kind::Cancelled:
      return "lease request was cancelled before a worktree was granted";
    case Kind::CheckoutFailed:
      return fmt::format("worktree checkout failed after {} attempts: {}", kMaxCheckoutAttempts,
                         detail);
    case Kind::BranchRefused:
      return fmt::format("worktree checkout refused: {}", detail);
    case Kind::OwnerGone:
      return "pool owner task is gone";
  }
  return "pool owner task is gone";
}

}  // namespace korvel::workspace
