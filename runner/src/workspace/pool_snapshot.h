// What a pool reports of itself to the daemon's status and a runner's long poll.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/uuid.h"

namespace korvel::workspace {

// The same members as the status record's pool entry; the daemon copies it
// over (this library does not depend on the IPC records).
struct PoolSnapshot {
  std::string workdir_name;
  std::uint64_t pool_size = 0;
  std::uint64_t busy = 0;           // leased desks
  std::uint64_t live = 0;           // desks, free and leased; may exceed pool_size
  std::vector<util::Uuid> holders;  // of leased desks, in desk order
  std::vector<util::Uuid> queue;    // waiting requests, front first
  bool healthy = true;
  std::optional<std::string> unhealthy_reason;

  bool operator==(const PoolSnapshot&) const = default;
};

}  // namespace korvel::workspace
