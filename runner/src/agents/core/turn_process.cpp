#include "agents/core/turn_process.h"

#include <boost/asio/this_coro.hpp>

#include "util/async/timeout.h"
#include "util/log.h"

namespace korvel::agent {

namespace {

// Dropping the previous turn's process would kill it at once, cutting off
// whatever it still does after its last frame.
boost::asio::awaitable<void> await_previous_turn_exit(TurnProcess& previous,
                                                      const SupervisionProfile& profile) {
  ExitReceiver exit = previous.handles.exit;
  if (exit.borrow().has_value()) co_return;
  if (co_await recorded_exit_within(exit, kPreviousTurnExitTimeout)) co_return;
  util::log::warn(
      profile.module_target,
      "the previous turn's " + std::string(profile.program_name) + " did not exit; killing it");
  (void)co_await interrupt_agent_process(previous.handles, profile);
  (void)co_await recorded_exit_within(exit, kLongWaitAfterKill);
}

}  // namespace

AgentLaunch per_turn_launch(const std::filesystem::path& program, PerTurnCommand command,
                            const std::optional<std::string>& model,
                            const std::optional<std::string>& session_id,
                            const std::filesystem::path& workdir, const SupervisionProfile& profile,
                            SharedStderrTail stderr_tail) {
  AgentLaunch launch;
  launch.program = program;
  launch.args = std::move(command.head);
  if (!command.bypass.empty()) launch.args.emplace_back(command.bypass);
  if (model) {
    launch.args.push_back("--model");
    launch.args.push_back(*model);
  }
  if (session_id && !session_id->empty()) {
    launch.args.emplace_back(command.session_flag);
    launch.args.push_back(*session_id);
  }
  for (std::string& arg : command.tail) launch.args.push_back(std::move(arg));
  launch.workspace = workdir;
  launch.pipe_stdin = false;
  launch.profile = &profile;
  launch.stderr_tail = std::move(stderr_tail);
  return launch;
}

std::string take_init_frame(const SystemEvent& init, std::string_view made_up_prefix,
                            const util::Uuid& run_id, std::optional<std::string>& model) {
  if (auto named = stream_json::init_model(init.extra)) model = std::move(named);
  return init.session_id ? *init.session_id
                         : stream_json::made_up_session_id(made_up_prefix, run_id);
}

boost::asio::awaitable<Status> launch_turn_process(std::optional<TurnProcess>& slot,
                                                   const AgentLaunch& launch,
                                                   const TurnKindTexts& texts) {
  if (slot && launch.profile) co_await await_previous_turn_exit(*slot, *launch.profile);
  auto executor = co_await boost::asio::this_coro::executor;
  StdoutReader<TurnStreamFrame> reader = [texts](platform::PipeReader pipe,
                                                 async::Sender<TurnStreamFrame> frames) {
    return read_turn_stdout(std::move(pipe), std::move(frames), texts);
  };
  auto launched = launch_agent_process(launch, std::move(reader), executor);
  if (!launched.ok()) co_return Err(std::move(launched).error());
  slot = std::move(*launched);
  co_return ok_status();
}

boost::asio::awaitable<TimedTurnFrame> next_turn_frame_before(TurnProcess& process,
                                                              async::TimePoint deadline) {
  auto receive = process.frames.recv();
  auto next = co_await async::with_deadline(std::move(receive), deadline);
  TimedTurnFrame out;
  if (!next) {
    out.timed_out = true;
  } else if (*next) {
    out.frame = std::move(**next);
  }
  co_return out;
}

boost::asio::awaitable<std::optional<AgentEventBatch>> next_turn_batch(
    std::deque<TurnStreamFrame>& pending, std::optional<TurnProcess>& process,
    const TurnFrameMapper& map, const std::function<void()>& on_end) {
  for (;;) {
    std::optional<TurnStreamFrame> frame;
    if (!pending.empty()) {
      frame = std::move(pending.front());
      pending.pop_front();
    } else {
      if (!process) co_return std::nullopt;
      frame = co_await process->frames.recv();
      if (!frame) {
        if (on_end) on_end();
        co_return std::nullopt;
      }
    }
    AgentEventBatch batch = map(std::move(*frame));
    if (!batch.empty()) co_return batch;
  }
}

boost::asio::awaitable<void> read_turn_stdout(platform::PipeReader stdout_pipe,
                                              async::Sender<TurnStreamFrame> frames,
                                              TurnKindTexts texts) {
  auto unknown = [](nlohmann::json value) -> TurnStreamFrame {
    return UnknownFrame{std::move(value)};
  };
  co_await read_stream_json_stdout<TurnStreamFrame>(std::move(stdout_pipe), std::move(frames),
                                                    decode_turn_frame_value, unknown, texts);
}

boost::asio::awaitable<void> shutdown_turn_process(std::optional<TurnProcess>& process,
                                                   std::chrono::steady_clock::duration grace,
                                                   const TurnKindTexts& texts) {
  if (process && !process->handles.exit.borrow().has_value()) {
    const ShutdownProfile profile{
        .program_name = texts.program,
        .log_target = texts.log_target,
        .close_stdin = false,
        .long_wait_after_kill = false,
    };
    co_await shutdown_agent_process(process->handles, grace, profile);
  }
  process.reset();
}

boost::asio::awaitable<Status> interrupt_turn_process(const std::optional<TurnProcess>& process,
                                                      const SupervisionProfile& profile) {
  if (!process) co_return ok_status();
  co_return co_await interrupt_agent_process(process->handles, profile);
}

}  // namespace korvel::agent
