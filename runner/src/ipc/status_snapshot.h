// The daemon's whole status as a local client sees it: the daemon's own facts
// with an optional update advisory, one record per runner and one per
// worktree pool. It is the payload of the "status" and "status_delta" replies.
//
// Members are written in the order declared here; readers take them in any
// order, skip unknown ones, refuse a repeated one, and also take each record
// as the array of its members' values (members with a reading default may be
// left off the end).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc/revision.h"
#include "ipc/runner_status.h"
#include "model/pool_snapshot.h"
#include "util/json/decoder.h"
#include "util/json/writer.h"
#include "util/uuid.h"

namespace korvel::ipc {

// Present only when at least one of the three versions is known.
struct UpdateAdvisory {
  std::string running_version{};
  std::optional<std::string> on_disk_version{};   // left out when absent
  std::optional<std::string> latest_announced{};  // left out when absent
  std::optional<std::string> min_required{};      // left out when absent
  bool auto_update_enabled = false;               // false when missing; null refused
  bool operator==(const UpdateAdvisory&) const = default;
};

struct DaemonInfo {
  std::string cloud_url{};
  bool connected = false;
  std::uint64_t uptime_secs = 0;
  std::optional<UpdateAdvisory> update{};  // left out when absent
  // Why the daemon cannot take new IPC clients now (it retries); left out
  // while it can.
  std::optional<std::string> ipc_unavailable{};
  bool operator==(const DaemonInfo&) const = default;
};

// One worktree pool: the pool's own report (the same definition).
using model::ConfigChangeAction;
using model::PoolConfigChange;
using model::PoolSnapshot;

struct StatusSnapshot {
  DaemonInfo daemon{};
  std::vector<RunnerStatusSnapshot> runners{};  // required, [] when none
  // Left out when empty, empty when missing (null is refused). The desktop's
  // copy of the record has no such member: it skips the key on reading and
  // never writes it.
  std::vector<PoolSnapshot> pools{};
  bool operator==(const StatusSnapshot&) const = default;
};

Status decode_json(json::Decoder& d, UpdateAdvisory& out);
Status decode_json(json::Decoder& d, DaemonInfo& out);
// The daemon's revision.
Status decode_json(json::Decoder& d, StatusSnapshot& out);
Status decode_status_snapshot(json::Decoder& d, StatusSnapshot& out, Revision revision);

void write_json(json::Writer& w, const UpdateAdvisory& v);
void write_json(json::Writer& w, const DaemonInfo& v);
// The daemon's revision.
void write_json(json::Writer& w, const StatusSnapshot& v);
void write_status_snapshot(json::Writer& w, const StatusSnapshot& v, Revision revision);

}  // namespace korvel::ipc
