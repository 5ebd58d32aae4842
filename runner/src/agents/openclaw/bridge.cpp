#include "agents/openclaw/bridge.h"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "agents/core/bridge_support.h"
#include "agents/core/launch_env.h"
#include "agents/core/shutdown.h"
#include "agents/core/supervision.h"
#include "agents/openclaw/process.h"
#include "platform/process/capture.h"
#include "platform/process/orphans.h"
#include "util/async/blocking.h"
#include "util/async/select.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::openclaw {

namespace log = util::log;
using Json = nlohmann::json;

namespace {

constexpr agent::AcpMappingTexts kOpenClawTexts{"openclaw ACP error: ", "openclaw stopReason: "};

constexpr agent::ShutdownProfile kOpenClawShutdown{"acpx", kBridgeTarget, /*close_stdin=*/false,
                                                   /*long_wait_after_kill=*/false};

// The launch layer names the program; this kind's start error names the agent too.
Error spawn_error(Error e) {
  const std::string generic = "spawning acpx subprocess";
  if (e.message() != generic) return e;
  std::vector<std::string> causes = e.causes();
  if (causes.empty()) return Error("spawning acpx (openclaw) subprocess");
  Error out(causes.back());
  for (auto it = causes.rbegin() + 1; it != causes.rend(); ++it) out = std::move(out).context(*it);
  return std::move(out).context("spawning acpx (openclaw) subprocess");
}

// A made-up session id for a turn that ended before acpx named one.
bool ends_turn_early(const agent::AcpMessage& frame) {
  if (std::holds_alternative<agent::AcpError>(frame)) return true;
  if (const auto* r = std::get_if<agent::AcpResponse>(&frame)) {
    return r->result.is_object() && r->result.contains("stopReason");
  }
  return false;
}

boost::asio::awaitable<Result<std::string>> wait_for_session_frame(OpenClawBridge& bridge,
                                                                   const util::Uuid& run_id) {
  const async::TimePoint deadline = async::now() + kSessionFrameTimeout;
  for (;;) {
    auto r = co_await async::select_biased(async::recv(bridge.frames), async::until(deadline));
    if (r.index() == 1) co_return Err(Error("timed out waiting for acpx ACP session frame"));
    auto& received = std::get<0>(r);
    if (!received) co_return Err(Error("acpx stdout closed before emitting an ACP session frame"));
    bridge.backlog.push_back(std::move(*received));
    const agent::AcpMessage& frame = bridge.backlog.back();
    if (auto id = extract_openclaw_session_id(frame)) co_return std::move(*id);
    if (ends_turn_early(frame)) co_return "openclaw-" + run_id.to_string();
  }
}

std::vector<std::string> global_acpx_args(const OpenClawBridge& bridge,
                                          const std::filesystem::path& cwd) {
  std::vector<std::string> args = {"--cwd", util::decode_utf8_lossy(util::path_to_utf8(cwd)),
                                   "--format", "json"};
  // acpx answers OpenClaw's permission requests itself and has no way to hand
  // one to us: unless the runner's policy allows everything, it refuses them
  // all, so that nothing the policy would deny or ask about runs unasked.
  args.push_back(bridge.approve_all ? "--approve-all" : "--deny-all");
  return args;
}

// acpx answers an ensure with {"action":"session_ensured",…} on one line.
bool reports_session_ensured(const std::string& output) {
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    Json line = Json::parse(output.substr(start, end - start), nullptr, false);
    if (line.is_object() && line.value("action", Json()) == "session_ensured") return true;
    start = end + 1;
  }
  return false;
}

// A command of the bridge beside its turns (ensure, cancel, close).
platform::Command bridge_command(const OpenClawBridge& bridge, const std::vector<std::string>& args,
                                 const std::filesystem::path& cwd) {
  platform::Command command =
      agent::apply_agent_env(util::path_from_utf8(bridge.binary), args, cwd, {});
  command.lineage(bridge.lineage);
  return command;
}

boost::asio::awaitable<void> ensure_named_session(OpenClawBridge& bridge,
                                                  const std::filesystem::path& cwd) {
  platform::Command command = bridge_command(bridge, build_acpx_ensure_args(bridge, cwd), cwd);
  platform::CaptureOptions options{.time_limit = kEnsureSessionTimeout};
  auto ran = co_await platform::run_and_capture(std::move(command), options);
  if (ran.ok() && ran->status.success() && reports_session_ensured(ran->stdout_text)) {
    bridge.named_sessions = OpenClawBridge::NamedSessions::kReady;
    co_return;
  }
  bridge.named_sessions = OpenClawBridge::NamedSessions::kUnsupported;
  std::string why = !ran.ok()        ? ran.error().full()
                    : ran->timed_out ? std::string("timed out")
                                     : std::string(util::trim(ran->stderr_text));
  log::warn(kBridgeTarget,
            "acpx has no named sessions here; each turn runs on its own (" + why + ")");
}

// True when acpx took the cancel.
boost::asio::awaitable<bool> cancel_named_prompt(OpenClawBridge& bridge,
                                                 const std::filesystem::path& cwd) {
  std::vector<std::string> args = global_acpx_args(bridge, cwd);
  args.insert(args.end(), {"openclaw", "cancel", "-s", bridge.acpx_session_name});
  platform::Command command = bridge_command(bridge, args, cwd);
  platform::CaptureOptions options{.time_limit = kCancelTimeout};
  auto ran = co_await platform::run_and_capture(std::move(command), options);
  if (!ran.ok() || !ran->status.success()) {
    std::string why = ran.ok() ? std::string(util::trim(ran->stderr_text)) : ran.error().full();
    log::warn(kBridgeTarget, "acpx cancel of the session's prompt failed: " + why);
    co_return false;
  }
  co_return true;
}

// Lets acpx end the named session's queue owner and agent itself; what is
// left is swept after.
boost::asio::awaitable<void> close_named_session(const OpenClawBridge& bridge,
                                                 const std::filesystem::path& cwd) {
  std::vector<std::string> args = global_acpx_args(bridge, cwd);
  args.insert(args.end(), {"openclaw", "sessions", "close", bridge.acpx_session_name});
  platform::CaptureOptions options{.time_limit = kCloseSessionTimeout};
  auto ran = co_await platform::run_and_capture(bridge_command(bridge, args, cwd), options);
  if (!ran.ok() || !ran->status.success()) {
    std::string why = ran.ok() ? std::string(util::trim(ran->stderr_text)) : ran.error().full();
    log::warn(kBridgeTarget, "acpx did not close the chat's session: " + why);
  }
}

// The previous turn's acpx can still be closing after its last frame. Its
// exit goes into the bridge's one exit cell, so it must be in before the cell
// is cleared for the next turn: a later one would make the new turn look
// ended (and its interrupt skip the cancel). Killing it instead would cut off
// its last exchange with acpx's session owner; only one that runs on is killed.
boost::asio::awaitable<void> await_previous_turn_exit(OpenClawBridge& bridge) {
  if (agent::turn_process_finished(bridge.turn_process)) co_return;
  agent::ExitReceiver exit = bridge.turn_process->exit;
  if (co_await agent::recorded_exit_within(exit, kPreviousTurnExitTimeout)) co_return;
  log::warn(kBridgeTarget, "the previous turn's acpx did not exit; killing it");
  (void)co_await agent::interrupt_agent_process(*bridge.turn_process,
                                                agent::open_claw_supervision());
  (void)co_await agent::recorded_exit_within(exit, agent::kLongWaitAfterKill);
}

}  // namespace

OpenClawBridge new_openclaw_bridge(const config::OpenClawSection& section,
                                   const std::optional<std::string>& model_override,
                                   const std::optional<std::string>& starting_session_id,
                                   agent::SharedStderrTail stderr_tail, bool approve_all) {
  OpenClawBridge b;
  b.binary = section.binary;
  b.model = agent::non_empty(model_override ? model_override : section.model_default);
  b.session_id = agent::non_empty(starting_session_id);
  auto [tx, rx] = agent::new_exit_cell();
  b.exit_sender = std::move(tx);
  b.exit = std::move(rx);
  b.stderr_tail = stderr_tail ? std::move(stderr_tail) : agent::new_shared_stderr_tail();
  b.approve_all = approve_all;
  b.acpx_session_name = "korvel-" + util::Uuid::new_v4().to_string();
  b.lineage = platform::new_lineage_tag();
  return b;
}

std::vector<std::string> build_acpx_args(const OpenClawBridge& bridge, const std::string& prompt,
                                         const std::filesystem::path& cwd) {
  std::vector<std::string> args = global_acpx_args(bridge, cwd);
  if (bridge.model) {
    args.push_back("--model");
    args.push_back(*bridge.model);
  }
  args.push_back("openclaw");
  if (bridge.named_sessions == OpenClawBridge::NamedSessions::kReady) {
    args.insert(args.end(), {"prompt", "-s", bridge.acpx_session_name});
  } else {
    args.push_back("exec");
  }
  args.push_back("--");
  args.push_back(prompt);
  return args;
}

std::vector<std::string> build_acpx_ensure_args(const OpenClawBridge& bridge,
                                                const std::filesystem::path& cwd) {
  std::vector<std::string> args = global_acpx_args(bridge, cwd);
  args.insert(args.end(), {"openclaw", "sessions", "ensure", "--name", bridge.acpx_session_name});
  return args;
}

agent::AgentLaunch build_acpx_command(const OpenClawBridge& bridge, const std::string& prompt,
                                      const std::filesystem::path& cwd) {
  agent::AgentLaunch launch;
  launch.program = util::path_from_utf8(bridge.binary);
  launch.args = build_acpx_args(bridge, prompt, cwd);
  launch.workspace = cwd;
  launch.pipe_stdin = false;
  launch.profile = &agent::open_claw_supervision();
  launch.stderr_tail = bridge.stderr_tail;
  launch.exit_sender = bridge.exit_sender;
  launch.exit_receiver = bridge.exit;
  // What a named session's prompt starts serves the next turns and goes with
  // the bridge; a one-shot turn's acpx has a lineage of its own, ended with
  // it (on Windows a turn's kill ends only its acpx, the lineage the rest).
  if (bridge.named_sessions == OpenClawBridge::NamedSessions::kReady) {
    launch.lineage = bridge.lineage;
  }
  return launch;
}

boost::asio::awaitable<Result<OpenClawTurn>> start_openclaw_bridge(
    OpenClawBridge& bridge, const agent::AgentTurn& turn, const std::filesystem::path& cwd) {
  if (turn.model && !turn.model->empty()) bridge.model = turn.model;
  if (bridge.named_sessions == OpenClawBridge::NamedSessions::kUntried) {
    co_await ensure_named_session(bridge, cwd);
  }
  bridge.last_cwd = cwd;
  co_await await_previous_turn_exit(bridge);
  agent::AgentLaunch launch = build_acpx_command(bridge, turn.prompt, cwd);
  bridge.exit_sender.send_if_modified([](std::optional<agent::ExitSnapshot>& v) {
    if (!v) return false;
    v.reset();
    return true;
  });
  bridge.exit.mark_seen();
  launch.exit_receiver = bridge.exit;
  bridge.backlog.clear();

  auto executor = co_await boost::asio::this_coro::executor;
  agent::StdoutReader<agent::AcpMessage> reader = acpx_stdout_reader;
  auto started =
      agent::launch_agent_process<agent::AcpMessage>(launch, std::move(reader), executor);
  if (!started.ok()) {
    // The previous turn's acpx has ended (awaited above) and its exit was just
    // cleared from the shared cell: kept, its handles would read as a process
    // still running, and the shutdown would wait out its grace and its kill.
    bridge.turn_process.reset();
    co_return Err(spawn_error(std::move(started).error()));
  }
  // Replacing the previous turn's handles drops its last kill sender, so its
  // wait task ends that acpx if it still runs.
  bridge.turn_process = std::move(started->handles);
  bridge.frames = std::move(started->frames);

  Result<std::string> session = co_await wait_for_session_frame(bridge, turn.run_id);
  if (!session.ok()) co_return Err(std::move(session).error());
  bridge.session_id = *session;
  OpenClawTurn out;
  out.session_id = std::move(*session);
  out.model = bridge.model;
  out.run_id = turn.run_id;
  co_return out;
}

std::string chat_acpx_session_name(const util::Uuid& chat_session_id) {
  return "korvel-chat-" + chat_session_id.to_string();
}

void bind_openclaw_chat(OpenClawBridge& bridge, const util::Uuid& chat_session_id) {
  bridge.acpx_session_name = chat_acpx_session_name(chat_session_id);
  bridge.close_session_at_shutdown = false;
}

std::optional<agent::AgentLeftovers> openclaw_leftovers(const OpenClawBridge& bridge) {
  if (bridge.named_sessions != OpenClawBridge::NamedSessions::kReady || !bridge.last_cwd) {
    return std::nullopt;
  }
  return agent::AgentLeftovers{bridge.acpx_session_name, *bridge.last_cwd, bridge.lineage};
}

boost::asio::awaitable<void> end_openclaw_leftovers(const config::OpenClawSection& section,
                                                    const agent::AgentLeftovers& left,
                                                    bool close_session) {
  OpenClawBridge bridge = new_openclaw_bridge(section, std::nullopt, std::nullopt, nullptr);
  bridge.acpx_session_name = left.session;
  bridge.named_sessions = OpenClawBridge::NamedSessions::kReady;
  bridge.last_cwd = left.cwd;
  bridge.lineage = left.lineage;
  bridge.close_session_at_shutdown = close_session;
  // The queue owner may still run the lost prompt: cancelled first, so that
  // acpx's record of the session does not hold a prompt nobody hears.
  if (!left.lineage.empty()) (void)co_await cancel_named_prompt(bridge, left.cwd);
  co_await shutdown_openclaw(bridge, agent::kLeftoverGrace);
}

std::optional<std::string> extract_openclaw_session_id(const agent::AcpMessage& frame) {
  const Json* holder = nullptr;
  if (const auto* r = std::get_if<agent::AcpResponse>(&frame)) holder = &r->result;
  if (const auto* n = std::get_if<agent::AcpNotification>(&frame)) holder = &n->params;
  if (holder == nullptr || !holder->is_object()) return std::nullopt;
  auto it = holder->find("sessionId");
  if (it == holder->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

agent::AgentEventBatch map_openclaw_session_update(OpenClawTurn& turn,
                                                   const agent::AcpMessage& frame) {
  return agent::map_acp_session_update(turn, frame, kOpenClawTexts);
}

boost::asio::awaitable<std::optional<agent::AgentEventBatch>> next_openclaw_event(
    OpenClawBridge& bridge, OpenClawTurn& turn) {
  while (!bridge.backlog.empty()) {
    agent::AcpMessage frame = std::move(bridge.backlog.front());
    bridge.backlog.pop_front();
    auto batch = map_openclaw_session_update(turn, frame);
    if (!batch.empty()) co_return batch;
  }
  if (!bridge.turn_process) co_return std::nullopt;
  for (;;) {
    auto received = co_await bridge.frames.recv();
    if (!received) co_return std::nullopt;
    auto batch = map_openclaw_session_update(turn, *received);
    if (!batch.empty()) co_return batch;
  }
}

Status openclaw_send_approval_decision(const OpenClawBridge& bridge, std::string_view approval_id,
                                       cloud::ApprovalDecision /*decision*/) {
  return agent::refuse_unwired_approval(
      {"openclaw", bridge.approve_all ? "--approve-all is on" : "--deny-all is on", kBridgeTarget},
      approval_id);
}

boost::asio::awaitable<Status> openclaw_turn_control(OpenClawBridge& bridge) {
  if (!bridge.turn_process) co_return ok_status();
  // A named session's prompt runs in acpx's session owner, which outlives the
  // turn's acpx: ask it to cancel first, or the next turn queues behind it.
  // The turn's acpx then ends by itself; a Kill before that leaves the owner
  // busy with the cancelled prompt, so it comes only once the wait is over.
  bool cancelled = false;
  if (bridge.named_sessions == OpenClawBridge::NamedSessions::kReady && bridge.last_cwd &&
      !agent::turn_process_finished(bridge.turn_process)) {
    cancelled = co_await cancel_named_prompt(bridge, *bridge.last_cwd);
  }
  if (cancelled) {
    agent::ExitReceiver exit = bridge.turn_process->exit;
    std::optional<agent::ExitSnapshot> ended =
        co_await agent::recorded_exit_within(exit, kCancelledExitTimeout);
    if (ended) co_return ok_status();
    log::warn(kBridgeTarget, "acpx did not end its cancelled prompt in time; killing it");
  }
  co_return co_await agent::interrupt_agent_process(*bridge.turn_process,
                                                    agent::open_claw_supervision());
}

bool openclaw_bridge_ended(const OpenClawBridge& bridge) {
  if (bridge.named_sessions == OpenClawBridge::NamedSessions::kReady) return false;
  return bridge.exit.borrow().has_value();
}

boost::asio::awaitable<void> shutdown_openclaw(OpenClawBridge& bridge, async::Duration grace) {
  if (!agent::turn_process_finished(bridge.turn_process)) {
    co_await agent::shutdown_agent_process(*bridge.turn_process, grace, kOpenClawShutdown);
  }
  if (bridge.close_session_at_shutdown &&
      bridge.named_sessions == OpenClawBridge::NamedSessions::kReady && bridge.last_cwd) {
    co_await close_named_session(bridge, *bridge.last_cwd);
  }
  if (bridge.lineage.empty()) co_return;
  auto end_left = [tag = bridge.lineage] {
    return platform::end_lineage(tag, agent::kLeftoverGrace);
  };
  const std::size_t ended = co_await async::spawn_blocking(end_left);
  if (ended != 0) {
    log::info(kBridgeTarget, "ended processes the chat's acpx session left running",
              {{"count", ended}});
  }
}

}  // namespace korvel::openclaw
