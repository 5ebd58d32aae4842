// The messages of a pool's request channel; the owner task is their only receiver.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "util/async/oneshot.h"
#include "util/result.h"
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
  LockKind holder_kind = LockKind::Run;
  async::OneshotSender<Result<std::vector<std::string>>> reply;
};
// A chat session holds the pool (chat_hold.h); its hold file is already
// written.
struct ChatHoldMsg {
  util::Uuid session_id;
};
// The session's agent has stopped and its work was returned: the clone's
// configuration is put back and the hold dropped; the reply says whether it
// was (a hold whose put-back failed is kept).
struct ReleaseChatHoldMsg {
  util::Uuid session_id;
  async::OneshotSender<bool> reply;
};
struct RetryMsg {};
struct ClearUnhealthyMsg {};

struct PoolRequest {
  std::variant<LeaseMsg, ReturnMsg, CancelMsg, SnapshotMsg, RetryMsg, ClearUnhealthyMsg, PutBackMsg,
               ChatHoldMsg, ReleaseChatHoldMsg>
      msg;
};

using PoolSender = async::UnboundedSender<PoolRequest>;

}  // namespace korvel::workspace
