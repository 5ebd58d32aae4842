// A put-back of the clone's shared files that failed (a full disk, a file
// the daemon could not replace). Until it succeeds the clone may still hold
// what an agent wrote, so nothing there is the user's: the pool takes no
// change into its record, tries the put-back again on a back-off and at every
// lease and return, and reports it in its status. It is kept on disk as well,
// so that a restart puts back rather than takes.
#pragma once

#include <filesystem>
#include <string>

#include "util/async/waker.h"
#include "util/uuid.h"
#include "workspace/layout.h"

namespace korvel::workspace {

struct PoolState;

// <pool>/locks/put-back-pending.json
std::filesystem::path pending_put_back_path(const std::filesystem::path& pool_dir);
bool pending_put_back_on_disk(const std::filesystem::path& pool_dir);

// Owner task: the put-back for `holder` failed with `error`. Recorded in the
// state and on disk (a file that cannot be written is logged; the state
// still holds it), and a retry is scheduled after the back-off.
void note_put_back_failed(PoolState& state, util::Uuid holder, const std::string& error);
// Owner task: a put-back succeeded; a pending one is over.
void note_put_back_done(PoolState& state);

// Owner task: tries a pending put-back again, when one is pending and, with
// `only_when_due`, its back-off is over.
async::awaitable<void> retry_pending_put_back(PoolState& state, bool only_when_due);

// The status line's text: since when, and why.
std::string pending_put_back_text(const PoolState& state);

}  // namespace korvel::workspace
