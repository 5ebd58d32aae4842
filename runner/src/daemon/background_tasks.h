// Small jobs the runner loop, the run and chat code and the instance start hand
// to tasks of their own, so they never wait on the cloud themselves. Each one
// owns what it is given, posts through runner_out_send, and ends by itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "cloud/access_token.h"
#include "cloud/client_msg.h"
#include "cloud/session_transport.h"
#include "state/outbound_sender.h"
#include "state/run_context.h"
#include "state/shared_state.h"
#include "util/async/channel.h"
#include "util/async/notify.h"
#include "util/async/oneshot.h"
#include "util/uuid.h"

namespace korvel::daemon {

// Runs `run` to its end. An error that escaped the run's own handling is logged
// ("run {} failed: {:#}"), reported as run_failed (reason internal, the whole
// cause chain as detail) and clears the current run. Fires `done` in any case.
boost::asio::awaitable<void> run_task_wrapper(state::RunExecutor run, state::RunRequest request,
                                              std::shared_ptr<const state::RunContext> context,
                                              async::OneshotSender<bool> done);

// Sends run_failed (assign_rejected_busy, `detail`) for a rejected assignment.
boost::asio::awaitable<void> nack_rejected_assign(state::OutboundSender sender, util::Uuid run_id,
                                                  std::string detail);

// Answers a cancel for a run with no process here with run_cancelled, as that
// run's ending (state::runner_out_send_ending): what the cloud does not take
// now waits with the runner's other endings for the reporter, which the
// caller starts. A send that did not land now is logged once.
boost::asio::awaitable<void> acknowledge_cancel(state::OutboundSender sender, util::Uuid run_id);

// Sends run_queued for each position received, in order, until every sender
// of `positions` is gone.
boost::asio::awaitable<void> report_run_queued(state::OutboundSender sender, util::Uuid run_id,
                                               async::Receiver<std::uint32_t> positions);

// Keeps the runner's access token fresh: refreshes inside the token's refresh
// window (300 s before its life ends, or half its life when that is shorter).
// The life is the one the cloud gave the token, counted on the monotonic clock
// from its reply, so a local clock set hours off cannot make every token look
// due. Scheduled refreshes stay at least 30 s apart whatever a token looks
// like. The life is read again when a wait ends, and a token that changed
// meanwhile (or is still missing: checked every 60 s) is planned afresh rather
// than refreshed. A failed refresh waits 1 s, doubling to 60 s, before the next
// try. Ends when `stop` is woken.
boost::asio::awaitable<void> scheduled_refresh(std::shared_ptr<cloud::RunnerTransport> transport,
                                               async::Notify stop);

inline constexpr std::chrono::seconds kRefreshWindow{300};
inline constexpr std::chrono::seconds kRefreshFloor{30};
inline constexpr std::chrono::seconds kRefreshProbe{60};
inline constexpr std::chrono::seconds kRefreshFailureBackoffCap{60};

// The refresh window of a token that lives `lifetime`.
std::chrono::seconds refresh_window(std::chrono::seconds lifetime);
// The wait until `life` enters its refresh window (0 when it already has;
// kRefreshProbe without a token).
std::chrono::seconds scheduled_refresh_wait(std::optional<cloud::TokenLife> life,
                                            async::TimePoint now);

}  // namespace korvel::daemon
