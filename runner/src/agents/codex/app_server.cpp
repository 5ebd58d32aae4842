#include "agents/codex/app_server.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "agents/codex/messages.h"
#include "agents/core/output_line_cap.h"
#include "agents/core/supervision.h"
#include "util/async/blocking.h"
#include "util/async/clock.h"
#include "util/async/select.h"
#include "util/json/dom.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::codex {
namespace {

namespace asio = boost::asio;
namespace log = util::log;

// A refused line is quoted in full only up to this size in its warning.
constexpr std::size_t kLoggedOverlongPrefix = 1024;

bool is_kept_for_mapping(const Incoming& frame) {
  const auto* req = std::get_if<ServerRequest>(&frame);
  return req == nullptr || is_answerable_server_request(*req);
}

// Refuses a server request we cannot answer, so the server is not left
// waiting for us.
asio::awaitable<void> refuse_server_request(CodexAppServer& server, const ServerRequest& req) {
  // An approval asked for under an id that cannot be answered is declined
  // (echoing the id as written); nobody is offered it.
  std::string reply =
      is_handled_server_request(req.method)
          ? approval_reply(korvel::json::dump(req.id), cloud::ApprovalDecision::Decline)
          : method_not_found_reply(req.id, req.method);
  if (is_handled_server_request(req.method)) {
    log::warn(kAppServerTarget, fmt::format("declined codex {} with unusable id {}", req.method,
                                            korvel::json::dump(req.id)));
  }
  Status written = co_await codex_write_json_line(server.process.handles.stdin_pipe, reply);
  if (!written.ok()) {
    log::warn(kAppServerTarget,
              fmt::format("failed to refuse codex request {}: {:#}", req.method, written.error()));
  }
}

// Rough per-node costs of an nlohmann tree: the value itself, and an object
// member's map node with its key.
constexpr std::size_t kValueBytes = 16;
constexpr std::size_t kMemberBytes = 64;

std::size_t json_held_bytes(const nlohmann::json& v) {
  std::size_t total = kValueBytes;
  if (v.is_string()) {
    total += v.get_ref<const std::string&>().size();
  } else if (v.is_array()) {
    for (const auto& e : v) total += json_held_bytes(e);
  } else if (v.is_object()) {
    for (const auto& [k, e] : v.items()) total += kMemberBytes + k.size() + json_held_bytes(e);
  }
  return total;
}

Result<Incoming> decode_line(std::string_view line) { return decode_incoming(line); }

}  // namespace

std::size_t held_bytes(const Incoming& frame) {
  return std::visit(
      [](const auto& f) -> std::size_t {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, Response>) {
          return kValueBytes + (f.result ? json_held_bytes(*f.result) : 0);
        } else {
          return kValueBytes + f.method.size() + json_held_bytes(f.params);
        }
      },
      frame);
}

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
  return spawn_codex_app_server(util::path_from_utf8(section.binary), workspace,
                                agent::capture_agent_launch_env(section), std::move(model),
                                section.effort_default, executor);
}

asio::awaitable<void> run_codex_stdout_reader(platform::PipeReader stdout_pipe,
                                              async::Sender<Incoming> frames) {
  std::string line;
  for (;;) {
    auto read = co_await stdout_pipe.read_line(line, agent::kAgentMaxLineBytes);
    if (!read.ok()) {
      log::warn(kAppServerTarget, fmt::format("codex stdout read error: {}", read.error().full()));
      co_return;
    }
    if (*read == platform::LineRead::kEnd) co_return;
    if (*read == platform::LineRead::kTruncated) {
      log::warn(kAppServerTarget,
                fmt::format("codex stdout read error: {}: {}", agent::kAgentLineOverCap,
                            util::terminal_safe(
                                util::cut_at_char_boundary(line, kLoggedOverlongPrefix))));
      frames.note_end(std::string(agent::kAgentLineOverCap));
      co_return;
    }
    if (!util::is_valid_utf8(line)) {
      log::warn(kAppServerTarget,
                fmt::format("codex emitted non-JSON line (invalid UTF-8 at byte {} of {}): {}",
                            util::valid_utf8_prefix(line), line.size(),
                            util::terminal_safe(
                                util::cut_at_char_boundary(line, kLoggedOverlongPrefix))));
      continue;
    }
    std::string_view trimmed = util::trim(line);
    if (trimmed.empty()) continue;
    Result<Incoming> frame = Err(Error("not decoded"));
    if (trimmed.size() > kOffloadedParseBytes) {
      auto decode = [trimmed] { return decode_line(trimmed); };
      frame = co_await async::spawn_blocking(std::move(decode));
    } else {
      frame = decode_line(trimmed);
    }
    if (!frame.ok()) {
      // The line (and a parse error quoting it) is the agent's: escaped.
      log::warn(kAppServerTarget,
                util::terminal_safe(fmt::format("codex emitted non-JSON line ({}): {}",
                                                frame.error().full(), trimmed)));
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
  std::size_t kept_bytes = 0;
  auto keep = [&](Incoming frame) -> Status {
    kept_bytes += held_bytes(frame);
    server.backlog.push_back(std::move(frame));
    if (server.backlog.size() <= kAwaitBacklogMaxFrames && kept_bytes <= kAwaitBacklogMaxBytes) {
      return ok_status();
    }
    std::size_t frames = server.backlog.size();
    // What it sent is not for a turn that is going to start; let it go.
    server.backlog.clear();
    return Err(Error(fmt::format(
        "codex sent too much while a response was awaited ({} frames, about {} bytes; the "
        "bound is {} frames, {} bytes)",
        frames, kept_bytes, kAwaitBacklogMaxFrames, kAwaitBacklogMaxBytes)));
  };
  for (;;) {
    // Biased: a frame already waiting is taken before the deadline is tested.
    auto next =
        co_await async::select_biased(async::recv(server.process.frames), async::until(deadline));
    if (next.index() == 1) co_return Err(Error("codex response timed out"));
    auto& frame = std::get<0>(next);
    if (!frame) co_return Err(Error("codex stdout closed while awaiting response"));
    if (auto* req = std::get_if<ServerRequest>(&*frame)) {
      if (!is_answerable_server_request(*req)) {
        co_await refuse_server_request(server, *req);
        continue;
      }
    }
    if (!std::holds_alternative<Response>(*frame)) {
      Status kept = keep(std::move(*frame));
      if (!kept.ok()) co_return Err(std::move(kept).error());
      continue;
    }
    auto& response = std::get<Response>(*frame);
    if (response.id != id) continue;
    if (response.unreadable_error) {
      co_return Err(Error(fmt::format(
          "codex rpc error (unreadable): {}",
          util::cut_at_char_boundary(*response.unreadable_error, kLoggedOverlongPrefix))));
    }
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
