// The JSON-RPC channel to one `codex app-server` process: the client record,
// the line framing both ways, the standard-output reader task, request ids and
// the awaited request with its fixed deadline.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agents/codex/incoming.h"
#include "agents/codex/messages.h"
#include "agents/core/agent_process.h"
#include "agents/core/launch_env.h"
#include "config/codex_section.h"
#include "platform/process/pipe.h"
#include "util/async/clock.h"
#include "util/result.h"

namespace korvel::codex {

inline constexpr std::string_view kAppServerTarget = "korvel::codex::app_server";
// Lines longer than this are decoded on the blocking pool, so that a large
// frame never holds up the worker threads other runners share.
inline constexpr std::size_t kOffloadedParseBytes = 1024 * 1024;
// What a wait for one response keeps of the frames that arrive meanwhile. A
// server that floods instead of answering fails the request; it does not
// grow the process.
inline constexpr std::size_t kAwaitBacklogMaxFrames = 10000;
inline constexpr std::size_t kAwaitBacklogMaxBytes = 64u * 1024 * 1024;

inline constexpr std::chrono::seconds kInitializeTimeout{15};
inline constexpr std::chrono::seconds kThreadStartTimeout{30};
inline constexpr std::chrono::seconds kThreadResumeTimeout{30};
// The turn/start answer carries the turn's id; the interrupt's answer comes
// before the turn's own end.
inline constexpr std::chrono::seconds kTurnStartTimeout{30};
inline constexpr std::chrono::seconds kInterruptTimeout{10};
// How long a turn start waits for the previous turn's own turn/completed
// (it follows an "error" notification), before and after interrupting it.
inline constexpr std::chrono::seconds kLeftoverTurnTimeout{5};
// How long an interrupt waits for the open turn's turn/started: the server
// refuses an interrupt before it ("no active turn to interrupt"), and it
// follows the turn/start answer by a moment.
inline constexpr std::chrono::seconds kTurnRunningTimeout{5};

// One app-server process as the bridge holds it. Used by one task at a time.
struct CodexAppServer {
  agent::AgentProcess<Incoming> process;  // handles (stdin, kill, exit, tail) and frames
  std::deque<Incoming> backlog;           // notifications read while awaiting a response
  std::optional<std::string> default_model;
  std::optional<std::string> effort;
  std::optional<std::string> thread_id;
  // The model the server said the thread runs on (its thread/start or
  // thread/resume answer): what is in effect when neither the turn nor the
  // runner names one, since the server then takes its own configured model.
  std::optional<std::string> thread_model;
  // What the thread is started with: asking, whatever the runner's policy,
  // so that the policy decides each command.
  CodexThreadPolicy thread_policy = kCodexAsks;
  // A thread of an earlier process to go on with ("thread/resume") instead
  // of starting a new one; cleared once tried.
  std::optional<std::string> resume_thread_id;
  // Why that resume failed, for the next turn's events to say so once.
  std::optional<std::string> resume_failure;
  // Shared so the record stays movable; starts at 1.
  std::shared_ptr<std::atomic<std::uint64_t>> next_request_id =
      std::make_shared<std::atomic<std::uint64_t>>(1);
  bool initialized = false;
  // The latest turn whose own turn/completed has not been read yet (a turn
  // can end for us on an "error" notification before the server ends it).
  std::optional<std::string> open_turn_id;
  // The open turn's turn/started has been read.
  bool open_turn_running = false;
  // Approvals raised from the server's requests: our approval id, and the
  // server's request id (compact JSON) that the decision answers. The
  // server's ids count from 0 like ours; they are only ever used here.
  std::map<std::string, std::string> approval_requests;

  std::uint64_t take_request_id() { return next_request_id->fetch_add(1); }
};

// The Codex command line after the program.
inline const std::vector<std::string>& codex_app_server_args() {
  static const std::vector<std::string> args = {"app-server"};
  return args;
}

// Starts `<binary> app-server` in `workspace` with the launch variables, its
// stdout reader and the supervision tasks. Errors: "spawning codex subprocess"
// (cause: the system's), "codex stdin/stdout/stderr missing".
Result<CodexAppServer> spawn_codex_app_server(const std::filesystem::path& binary,
                                              const std::filesystem::path& workspace,
                                              const agent::AgentLaunchEnv& env,
                                              std::optional<std::string> model,
                                              std::optional<std::string> effort,
                                              const boost::asio::any_io_executor& executor);

// spawn_codex_app_server for a runner's codex section: its program, its launch
// variables, the model override (an empty one counts as none) or the
// section's default model, and its default effort.
Result<CodexAppServer> spawn_codex_for_section(const config::CodexSection& section,
                                               const std::optional<std::string>& model_override,
                                               const std::filesystem::path& workspace,
                                               const boost::asio::any_io_executor& executor);

// The memory a frame holds, roughly (the tree's nodes and texts).
std::size_t held_bytes(const Incoming& frame);

// The reader task: decodes each line and sends it, waiting for room. A line
// cut at the cap or not UTF-8 is skipped with a warning; reading goes on.
boost::asio::awaitable<void> run_codex_stdout_reader(platform::PipeReader stdout_pipe,
                                                     async::Sender<Incoming> frames);

// Writes `message`, then "\n", as one write. Errors: the pipe's, or
// "codex stdin closed" when the bridge has already closed it.
boost::asio::awaitable<Status> codex_write_json_line(
    std::optional<platform::PipeWriter>& stdin_pipe, std::string_view message);

// Takes an id, writes the request and returns the id.
boost::asio::awaitable<Result<std::uint64_t>> codex_send_request(CodexAppServer& server,
                                                                 std::string_view method,
                                                                 std::string_view params_json);
boost::asio::awaitable<Status> codex_send_notification(CodexAppServer& server,
                                                       std::string_view method,
                                                       std::string_view params_json);

// Waits for the response to `id` until a deadline fixed at the call (on the
// runtime's clock). Notifications are kept in the backlog, responses to other
// ids dropped, server requests answered (refused, or kept when the mapping
// reads them). Errors: "codex response timed out", "codex stdout closed while
// awaiting response", "codex rpc error <code>: <message>", "codex rpc error
// (unreadable): <error as JSON>", "codex sent too much while a response was
// awaited (…)" past the backlog bounds, a write error.
boost::asio::awaitable<Result<nlohmann::json>> codex_await_response(
    CodexAppServer& server, std::uint64_t id, std::chrono::steady_clock::duration timeout);

// codex_next_frame with a deadline: nothing on time-out or at the end.
struct TimedFrame {
  std::optional<Incoming> frame;
  bool timed_out = false;
};
boost::asio::awaitable<TimedFrame> codex_next_frame_before(CodexAppServer& server,
                                                           async::TimePoint deadline);

// Reads one frame from the channel onto the end of the backlog, for a caller
// that looks ahead without taking frames from the event pump; a server
// request the mapping does not read is refused on the way and the next frame
// read. The frame as kept; nothing on time-out or at the end.
boost::asio::awaitable<TimedFrame> codex_backlog_frame_before(CodexAppServer& server,
                                                              async::TimePoint deadline);

// The next frame for the event pump: the backlog first, then the channel;
// nothing once the channel is closed and drained. A server request the
// mapping does not read is refused on the way (a failed refusal is logged).
boost::asio::awaitable<std::optional<Incoming>> codex_next_frame(CodexAppServer& server);

}  // namespace korvel::codex
