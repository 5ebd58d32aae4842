// Why a lease request failed.
#pragma once

#include <string>

#include "util/error.h"

namespace korvel::workspace {

struct PoolError {
  enum class Kind { Unhealthy, Cancelled, CheckoutFailed, BranchRefused, OwnerGone };

  Kind kind = Kind::OwnerGone;
  std::string workdir;  // Unhealthy: the work directory's name
  std::string detail;   // Unhealthy: the reason; CheckoutFailed: the last attempt's message;
                        // BranchRefused: why the branch cannot be had

  static PoolError unhealthy(std::string workdir, std::string reason);
  static PoolError cancelled();
  static PoolError checkout_failed(std::string message);
  // A branch no retry or wait can make available (named in `message`).
  static PoolError branch_refused(std::string message);
  static PoolError owner_gone();

  // The displayed text, e.g. "worktree pool for {} is unhealthy: {}".
  std::string text() const;
  Error to_error() const { return Error(text()); }

  bool operator==(const PoolError&) const = default;
};

// Grant attempts after which a request that keeps failing transiently gives up.
inline constexpr unsigned kMaxCheckoutAttempts = 3;

}  // namespace korvel::workspace
