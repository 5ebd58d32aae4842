// Everything of the async runtime layer in one include.
//
// Rules for coroutine code on this runtime:
// - Start tasks with async::spawn / Runtime::spawn / TaskGroup::spawn (each task
//   gets its own strand; cancellation relies on that). Never co_spawn directly on
//   the bare io_context executor.
// - Cancellation arrives as boost::system::system_error(operation_aborted) thrown
//   from a co_await. Let it propagate; clean up with RAII. It never means failure.
// - g++ 12 (our compiler) destroys twice a temporary lambda with captures, or a
//   braced aggregate with non-trivial members, written inside a co_await
//   expression (also as an argument of the awaited call). Name such values first:
//       auto pred = [id] { return ready(id); };   co_await wait_for(pred);
//       Entry e{.id = id, .text = text};          co_await tx.send(std::move(e));
//   not  co_await wait_for([id] { ... });  or  co_await tx.send(Entry{...});
#pragma once

#include "util/async/blocking.h"
#include "util/async/broadcast.h"
#include "util/async/cancellation_token.h"
#include "util/async/channel.h"
#include "util/async/clock.h"
#include "util/async/co_try.h"
#include "util/async/join.h"
#include "util/async/mutex.h"
#include "util/async/notify.h"
#include "util/async/oneshot.h"
#include "util/async/runtime.h"
#include "util/async/rw_lock.h"
#include "util/async/select.h"
#include "util/async/timeout.h"
#include "util/async/watch.h"
