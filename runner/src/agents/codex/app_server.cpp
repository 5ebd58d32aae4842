#include "agents/codex/app_server.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "agents/codex/messages.h"
#include "agents/core/supervision.h"
#include "util/async/clock.h"
#include "util/async/select.h"
#include "util/log.h"
#include "util/text.h"

namespace korvel::codex {
namespace {

namespace asio = boost::asio;
namespace log = util::log;

// A refused line is quoted in full only up to this size in its warning.
constexpr std::size_t kLoggedOverlongPrefix = 1024;

bool is_kept_for_mapping(const Incoming& frame) {
  const auto* req = std::get_if<ServerRequest>(&frame);
  return req == nullptr || is_handled_server_request(req->method);
}

// Refuses a server request we cannot answer, so the server is not left
// waiting for us.
asio::awaitable<void> refuse_server_request(CodexAppServer& server, const ServerRequest& req) {
  std::string reply = method_not_found_reply(req.id, req.method);
  Status written = co_await codex_write_json_line(server.process.handles.stdin_pipe, reply);
  if (!written.ok()) {
    log::warn(kAppServerTarget,
              fmt::format("failed to refuse codex request {}: {:#}", req.method, written.error()));
  }
}

}  // namespace

Result<CodexAppServer> spawn_codex_app_server(const std::filesystem::path& binary,
                                              const std::filesystem::path& workspace,
                                              const agent::AgentLaunchEnv& env,
                                              std::optional<std::string> model,
                                              std::optional<std::string> effort,
                                              const asio::any_io_executor& executor) {
  agent::AgentLaunch launch;
  launch.program = binary;
  launch.args = codex_app_server_args();
  launch.workspace = workspace;
  launch.env = env;
  launch.pipe_stdin = true;
  launch.profile = &agent::codex_supervision();
  agent::StdoutReader<Incoming> reader = run_codex_stdout_reader;
  TRY_ASSIGN(auto process, agent::launch_agent_process<Incoming>(launch, reader, executor));
  CodexAppServer server;
  server.process = std::move(process);
  server.default_model = std::move(model);
  server.effort = std::move(effort);
  return server;
}

Result<CodexAppServer> spawn_codex_for_section(const config::CodexSection& section,
                                               const std::optional<std::string>& model_override,
                                               const std::filesystem::path& workspace,
                                               const asio::any_io_executor& executor) {
  std::optional<std::string> model = section.model_default;
  if (model_override && !model_override->empty()) model = model_override;
  return spawn_codex_app_server(section.binary, workspace, agent::capture_agent_launch_env(section),
                                std::move(model), section.effort_default, executor);
}

asio::awaitable<void> run_codex_stdout_reader(platform::PipeReader stdout_pipe,
                                              async::Sender<Incoming> frames) {
  std::string line;
  for (;;) {
    auto read = co_await stdout_pipe.read_line(line, kMaxLineBytes);
    if (!read.ok()) {
      log::warn(kAppServerTarget, fmt::format("codex stdout read error: {}", read.error().full()));
      co_return;
    }
    if (*read == platform::LineRead::kEnd) co_return;
    if (!util::is_valid_utf8(line)) {
      log::warn(kAppServerTarget, "codex stdout read error: stream did not contain valid UTF-8");
      co_return;
    }
    std::string_view trimmed = util::trim(line);
    if (trimmed.empty()) continue;
    if (*read == platform::LineRead::kTruncated) {
      log::warn(
          kAppServerTarget,
          fmt::format("codex emitted non-JSON line (line longer than {} bytes): {}", kMaxLineBytes,
                      util::cut_at_char_boundary(trimmed, kLoggedOverlongPrefix)));
      continue;
    }
    auto frame = decode_incoming(trimmed);
    if (!frame.ok()) {
      log::warn(kAppServerTarget,
                fmt::format("codex emitted non-JSON line ({}): {}", frame.error().full(), trimmed));
      continue;
    }
    if (!co_await frames.send(std::move(*frame))) co_return;
  }
}

asio::awaitable<Status> codex_write_json_line(std::optional<platform::PipeWriter>& stdin_pipe,
                                              std::string_view message) {
  if (!stdin_pipe) co_return Err(Error("codex stdin closed"));
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  co_return co_await stdin_pipe->write_all(line);
}

asio::awaitable<Result<std::uint64_t>> codex_send_request(CodexAppServer& server,
                                                          std::string_view method,
                                                          std::string_view params_json) {
  std::uint64_t id = server.take_request_id();
  std::string message = request_message(id, method, params_json);
  Status written = co_await codex_write_json_line(server.process.handles.stdin_pipe, message);
  if (!written.ok()) co_return Err(std::move(written).error());
  co_return id;
}

asio::awaitable<Status> codex_send_notification(CodexAppServer& server, std::string_view method,
                                                std::string_view params_json) {
  std::string message = notification_message(method, params_json);
  co_return co_await codex_write_json_line(server.process.handles.stdin_pipe, message);
}

asio::awaitable<Result<nlohmann::json>> codex_await_response(
    CodexAppServer& server, std::uint64_t id, std::chrono::steady_clock::duration timeout) {
  const async::TimePoint deadline = async::now() + timeout;
  for (;;) {
    // Biased: a frame already waiting is taken before the deadline is tested.
    auto next =
        co_await async::select_biased(async::recv(server.process.frames), async::until(deadline));
    if (next.index() == 1) co_return Err(Error("codex response timed out"));
    auto& frame = std::get<0>(next);
    if (!frame) co_return Err(Error("codex stdout closed while awaiting response"));
    if (auto* req = std::get_if<ServerRequest>(&*frame)) {
      if (is_handled_server_request(req->method)) {
        server.backlog.push_back(std::move(*frame));
      } else {
        co_await refuse_server_request(server, *req);
      }
      continue;
    }
    if (std::holds_alternative<Notification>(*frame)) {
      server.backlog.push_back(std::move(*frame));
      continue;
    }
    auto& response = std::get<Response>(*frame);
    if (response.id != id) continue;
    if (response.error) {
      co_return Err(Error(
          fmt::format("codex rpc error {}: {}", response.error->code, response.error->message)));
    }
    if (!response.result) co_return nlohmann::json();
    co_return std::move(*response.result);
  }
}

asio::awaitable<std::optional<Incoming>> codex_next_frame(CodexAppServer& server) {
  std::optional<Incoming> frame;
  if (!server.backlog.empty()) {
    frame = std::move(server.backlog.front());
    server.backlog.pop_front();
  } else {
    frame = co_await server.process.frames.recv();
    if (!frame) co_return std::nullopt;
  }
  // Still handed on: the mapping counts it and yields no event for it.
  if (!is_kept_for_mapping(*frame)) {
    co_await refuse_server_request(server, std::get<ServerRequest>(*frame));
  }
  co_return frame;
}

asio::awaitable<TimedFrame> codex_backlog_frame_before(CodexAppServer& server,
                                                       async::TimePoint deadline) {
  TimedFrame out;
  for (;;) {
    auto next =
        co_await async::select_biased(async::recv(server.process.frames), async::until(deadline));
    if (next.index() == 1) {
      out.timed_out = true;
      co_return out;
    }
    auto& frame = std::get<0>(next);
    if (!frame) co_return out;
    if (!is_kept_for_mapping(*frame)) {
      co_await refuse_server_request(server, std::get<ServerRequest>(*frame));
      continue;
    }
    server.backlog.push_back(*frame);
    out.frame = std::move(*frame);
    co_return out;
  }
}

asio::awaitable<TimedFrame> codex_next_frame_before(CodexAppServer& server,
                                                    async::TimePoint deadline) {
  TimedFrame out;
  if (server.backlog.empty()) {
    auto next =
        co_await async::select_biased(async::recv(server.process.frames), async::until(deadline));
    if (next.index() == 1) {
      out.timed_out = true;
      co_return out;
    }
    if (!std::get<0>(next)) co_return out;
    server.backlog.push_front(std::move(*std::get<0>(next)));
  }
  out.frame = co_await codex_next_frame(server);
  co_return out;
}

}  // namespace korvel::codex
