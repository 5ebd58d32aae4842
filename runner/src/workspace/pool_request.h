// The messages of a pool's request channel; the owner task is their only receiver.
#pragma once

#include <cstdint>
#include <variant>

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
struct RetryMsg {};
struct ClearUnhealthyMsg {};

struct PoolRequest {
  std::variant<LeaseMsg, ReturnMsg, CancelMsg, SnapshotMsg, RetryMsg, ClearUnhealthyMsg> msg;
};

using PoolSender = async::UnboundedSender<PoolRequest>;

}  // namespace korvel::workspace
