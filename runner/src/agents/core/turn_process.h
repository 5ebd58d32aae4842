// The process of one turn of the per-turn stream-JSON kinds (Cursor Agent,
// Muse Code): launched at each turn start, read until its output ends, and
// stopped or interrupted like any agent process. The kinds share the frame
// of their command line and what an init frame tells a turn start; they
// differ in the rest of the command line and in how a turn start reads its
// first frames.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/core/agent_process.h"
#include "agents/core/bridge_support.h"
#include "agents/core/shutdown.h"
#include "agents/core/stream_json_reader.h"
#include "agents/core/stream_json_turn.h"
#include "agents/core/supervision.h"
#include "util/async/clock.h"
#include "util/path_text.h"
#include "util/result.h"
#include "util/uuid.h"

namespace korvel::agent {

using TurnProcess = AgentProcess<TurnStreamFrame>;

// What sets one per-turn kind's process apart: the names its log lines use.
// The program name is also the one its shutdown logs.
using TurnKindTexts = StreamJsonReaderTexts;

// Reads the turn process's standard output as stream-JSON turn frames (an
// object that decodes as none is an unknown frame) until it ends.
boost::asio::awaitable<void> read_turn_stdout(platform::PipeReader stdout_pipe,
                                              async::Sender<TurnStreamFrame> frames,
                                              TurnKindTexts texts);

// What a per-turn kind's bridge keeps for one run or chat session; it
// outlives the processes of its turns. `TurnFiles` is what the current
// turn's process reads from disk (a prompt file): declared before the
// process, so that the process is dropped first (its frame channel closed,
// its kill sender dropped) and the files are removed after it.
struct NoTurnFiles {};
template <typename TurnFiles = NoTurnFiles>
struct PerTurnBridgeState {
  std::filesystem::path binary;
  std::deque<TurnStreamFrame> pending_frames;  // the turn's frames before its init frame
  std::optional<std::string> model;            // never empty
  std::optional<std::string> session_id;       // the session the next turn resumes
  TurnFiles turn_files;
  std::optional<TurnProcess> process;
  SharedStderrTail stderr_tail;  // kept across turns
  bool bypass_approvals = true;  // the kind's flag that runs without asking
};

// A per-turn kind's bridge, no process started: the section's program, the
// model given (else the section's default) and the session to resume, an
// empty text counting as none, and a new standard error tail unless one is
// given.
template <typename Bridge, typename Section>
Bridge new_per_turn_bridge(const Section& section, const std::optional<std::string>& model,
                           const std::optional<std::string>& session_id,
                           SharedStderrTail stderr_tail) {
  Bridge bridge;
  bridge.binary = util::path_from_utf8(section.binary);
  bridge.model = non_empty(model ? model : section.model_default);
  bridge.session_id = non_empty(session_id);
  bridge.stderr_tail = stderr_tail ? std::move(stderr_tail) : new_shared_stderr_tail();
  return bridge;
}

// A per-turn kind's command line around the options every such kind takes:
// `head`, then `bypass` (empty: none), "--model" m when a model is set,
// `session_flag` s when a session id is set and not empty, then `tail`.
struct PerTurnCommand {
  std::vector<std::string> head;
  std::string_view bypass;
  std::string_view session_flag;
  std::vector<std::string> tail;
};

// The launch of one turn's process: `program` with `command`'s arguments in
// `workdir`, nothing ever written to it (its standard input is /dev/null), the
// daemon's environment unchanged, its standard error into the bridge's tail.
AgentLaunch per_turn_launch(const std::filesystem::path& program, PerTurnCommand command,
                            const std::optional<std::string>& model,
                            const std::optional<std::string>& session_id,
                            const std::filesystem::path& workdir, const SupervisionProfile& profile,
                            SharedStderrTail stderr_tail);

// What a turn start takes from the turn's init frame: the session id it names
// (else one made up from `made_up_prefix` and the run), returned, and its
// model, when it names one, put into `model`.
std::string take_init_frame(const SystemEvent& init, std::string_view made_up_prefix,
                            const util::Uuid& run_id, std::optional<std::string>& model);

// How long a turn start waits for the previous turn's process to exit.
inline constexpr std::chrono::seconds kPreviousTurnExitTimeout{5};

// Launches the turn's process into `slot`, its output read by
// read_turn_stdout. The previous turn's process can
// still be closing after its last frame (writing its session away): it gets
// kPreviousTurnExitTimeout to exit, and only one that runs on is killed
// (warning on the launch profile's module target). On failure `slot` holds
// the previous process, exited. Errors: the launch's.
boost::asio::awaitable<Status> launch_turn_process(std::optional<TurnProcess>& slot,
                                                   const AgentLaunch& launch,
                                                   const TurnKindTexts& texts);

// The process's next frame before `deadline`; nothing when the deadline
// passed (`timed_out`) or the output ended.
struct TimedTurnFrame {
  std::optional<TurnStreamFrame> frame;
  bool timed_out = false;
};
boost::asio::awaitable<TimedTurnFrame> next_turn_frame_before(TurnProcess& process,
                                                              async::TimePoint deadline);

// The turn's next non-empty batch: the `pending` frames first, then the
// process's, each through `map`; nothing once the output has ended (then
// `on_end` runs) or when there is no process.
using TurnFrameMapper = std::function<AgentEventBatch(TurnStreamFrame)>;
boost::asio::awaitable<std::optional<AgentEventBatch>> next_turn_batch(
    std::deque<TurnStreamFrame>& pending, std::optional<TurnProcess>& process,
    const TurnFrameMapper& map, const std::function<void()>& on_end = {});

// Stops the turn's process unless it has already exited, then forgets it.
// Nothing is written to a per-turn process, so there is no input to close.
boost::asio::awaitable<void> shutdown_turn_process(std::optional<TurnProcess>& process,
                                                   std::chrono::steady_clock::duration grace,
                                                   const TurnKindTexts& texts);

// Kill to the turn's process (the kind's kill-failure text once its wait
// task is gone); nothing to do without one.
boost::asio::awaitable<Status> interrupt_turn_process(const std::optional<TurnProcess>& process,
                                                      const SupervisionProfile& profile);

}  // namespace korvel::agent
