// The messages of a pool's request channel; the owner task is their only receiver.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "util/async/oneshot.h"
#include "util/uuid.h"
#include "workspace/lease.h"
#include "workspace/pool_snapshot.h"

namespace korvel::workspace {

struct LeaseMsg {
  LeaseRequest request;
  async::OneshotSender<LeaseResult> reply;
};
struct ReturnMsg {
  std::uint64_t desk_id = 0;
  util::Uuid holder_id;
  bool salvage = true;
};
struct CancelMsg {
  util::Uuid holder_id;
};
struct SnapshotMsg {
  async::OneshotSender<PoolSnapshot> reply;
};
// Puts the clone's shared configuration back to the pool's record, for a
// holder about to push its work (a run's end, a chat's close); the reply
// names each change put back.
struct PutBackMsg {
  util::Uuid holder_id;
  async::OneshotSender<std::vector<std::string>> reply;
};
struct RetryMsg {};
struct ClearUnhealthyMsg {};

struct PoolRequest {
  std::variant<LeaseMsg, ReturnMsg, CancelMsg, SnapshotMsg, RetryMsg, ClearUnhealthyMsg, PutBackMsg>
      msg;
};

using PoolSender = async::UnboundedSender<PoolRequest>;

}  // namespace korvel::workspace
