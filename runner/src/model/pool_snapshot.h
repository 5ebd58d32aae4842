// What a worktree pool reports of itself: to the daemon's status snapshot and to
// a runner's long poll.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json/decoder.h"
#include "util/json/writer.h"
#include "util/time.h"
#include "util/uuid.h"

namespace korvel::model {

// What the pool did with a change to the clone's shared configuration: put
// it back (an agent of the pool's may have made it) or kept it as the
// user's, taking it into its record.
enum class ConfigChangeAction { PutBack, Taken };
inline constexpr std::array<std::string_view, 2> kConfigChangeActionNames = {"put_back", "taken"};

struct PoolConfigChange {
  // The key's name only: a value (a URL) may carry a token, and so may a
  // URL in the name, which is shown without its user part.
  std::string key{};
  ConfigChangeAction what = ConfigChangeAction::PutBack;
  util::Timestamp at{};
  // The run that held a desk when the change was made; left out when no run
  // is known (a chat, a restart).
  std::optional<util::Uuid> run_id{};
  bool operator==(const PoolConfigChange&) const = default;
};

// Only unhealthy_reason may be missing or null (and it must still hold its
// place in the array form); config_changes and put_back_pending, added after
// the first eight, may be left off the end.
struct PoolSnapshot {
  std::string workdir_name{};
  std::uint64_t pool_size = 0;
  std::uint64_t busy = 0;             // leased desks
  std::uint64_t live = 0;             // desks, free and leased; may exceed pool_size
  std::vector<util::Uuid> holders{};  // of leased desks, in desk order
  std::vector<util::Uuid> queue{};    // waiting requests, front first
  bool healthy = true;
  std::optional<std::string> unhealthy_reason{};  // null when absent
  // The latest changes the pool put back or took, oldest first (a few);
  // left out when none.
  std::vector<PoolConfigChange> config_changes{};
  // A put-back of the clone's shared files that failed and is tried again
  // (since when, and why); left out when none is pending.
  std::optional<std::string> put_back_pending{};
  bool operator==(const PoolSnapshot&) const = default;
};

// Members in the order declared; the readers also take the array form.
Status decode_json(json::Decoder& d, ConfigChangeAction& out);
Status decode_json(json::Decoder& d, PoolConfigChange& out);
Status decode_json(json::Decoder& d, PoolSnapshot& out);
void write_json(json::Writer& w, ConfigChangeAction v);
void write_json(json::Writer& w, const PoolConfigChange& v);
void write_json(json::Writer& w, const PoolSnapshot& v);

}  // namespace korvel::model
