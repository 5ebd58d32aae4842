// What a worktree pool reports of itself: to the daemon's status snapshot and to
// a runner's long poll.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json/decoder.h"
#include "util/json/writer.h"
#include "util/uuid.h"

namespace korvel::model {

// Only unhealthy_reason may be missing or null (and it must still hold its
// place in the array form).
struct PoolSnapshot {
  std::string workdir_name{};
  std::uint64_t pool_size = 0;
  std::uint64_t busy = 0;             // leased desks
  std::uint64_t live = 0;             // desks, free and leased; may exceed pool_size
  std::vector<util::Uuid> holders{};  // of leased desks, in desk order
  std::vector<util::Uuid> queue{};    // waiting requests, front first
  bool healthy = true;
  std::optional<std::string> unhealthy_reason{};  // null when absent
  bool operator==(const PoolSnapshot&) const = default;
};

// Members in the order declared; the reader also takes the array form.
Status decode_json(json::Decoder& d, PoolSnapshot& out);
void write_json(json::Writer& w, const PoolSnapshot& v);

}  // namespace korvel::model
