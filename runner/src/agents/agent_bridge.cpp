/*
 * Routes each operation on an agent to the adapter of its kind. spawn_agent_process builds an
 * AgentBridge from the configured kind, start_agent_turn yields a cursor at the same variant
 * index, and next_agent_event takes both back until it gives nothing. send_approval_decision
 * answers requests met on the way, and take_agent_output_end then explains an early end. No state
 * is kept here: the caller owns the bridge and the cursor, and the shared variant index ties them
 * to each other and to the adapters.
 */
#include "agents/agent_bridge.h"

#include <boost/asio/this_coro.hpp>
#include <cstdlib>

#include "agents/claude_code/process.h"
#include "agents/core/launch_env.h"
#include "agents/core/output_line_cap.h"
#include "agents/cursor_agent/process.h"
#include "agents/grok/process.h"
#include "agents/muse_code/process.h"
#include "util/log.h"
#include "util/path_text.h"

namespace korvel::agent {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kBridgeTarget = "korvel::agent::bridge";

// Only presence counts: a given model of "" wins over the default, and the fallback is used just
// for nullopt. If both are absent the result is nullopt as well.
template <typename T>
std::optional<T> chosen(const std::optional<T>& given, const std::optional<T>& fallback) {
  return given ? given : fallback;
}

// Callers never pass a cursor of another kind; going on would drive one
// agent with another's state.
[[noreturn]] void variants_mismatched() {
  util::log::error(kBridgeTarget, "agent bridge and cursor variants mismatched");
  std::abort();
}

}  // namespace

config::AgentKind agent_bridge_kind(const AgentBridge& bridge) {
  // Index and kind must line up: kAllAgentKinds, the AgentBridge alternatives and the
  // in_place_index numbers below share one order, so position 4, for instance, has to be Grok in
  // each.
  return config::kAllAgentKinds[bridge.index()];
}

std::string agent_turn_thread_id(const AgentTurnCursor& cursor) {
  return std::visit(
      [](const auto& t) -> std::string {
        // Chosen at compile time for each turn type. A new type with neither thread_id nor
        // session_id fails to compile here, so it can't slip through with an empty id.
        if constexpr (requires { t.thread_id; }) {
          return t.thread_id;
        } else {
          return t.session_id;
        }
      },
      cursor);
}

asio::awaitable<Result<AgentBridge>> spawn_agent_process(std::optional<std::string> model,
                                                         const config::RunnerConfig& runner,
                                                         const std::filesystem::path& workspace,
                                                         std::optional<std::string> resume_id) {
  // The launchers that start a process now are given this coroutine's executor; the per-turn
  // constructors below take none.
  auto ex = co_await asio::this_coro::executor;
  switch (runner.agent.kind) {
    case config::AgentKind::Codex: {
      const auto& s = runner.codex;
      auto env = capture_agent_launch_env(s);
      auto server =
          codex::spawn_codex_app_server(util::path_from_utf8(s.binary), workspace, env,
                                        chosen(model, s.model_default), s.effort_default, ex);
      if (!server.ok()) co_return Err(std::move(server).error());
      // Codex, Claude Code and Grok can hand every request on, and no policy
      // approves every command: they always ask, and the policy decides.
      server->thread_policy = codex::kCodexAsks;
      // Only stored for now: no thread is started in this function, so the id has to be in place
      // before the caller's first start_agent_turn.
      server->resume_thread_id = std::move(resume_id);
      co_return AgentBridge(std::in_place_index<0>, std::move(*server));
    }
    case config::AgentKind::ClaudeCode: {
      claude_code::ClaudeSpawn spawn;
      spawn.binary = util::path_from_utf8(runner.claude_code.binary);
      spawn.model = chosen(model, runner.claude_code.model_default);
      spawn.resume_session_id = resume_id;
      spawn.workspace = workspace;
      spawn.stderr_tail = new_shared_stderr_tail();
      auto bridge = claude_code::spawn_claude_code(spawn, ex);
      if (!bridge.ok()) co_return Err(std::move(bridge).error());
      co_return AgentBridge(std::in_place_index<1>, std::move(*bridge));
    }
    // The per-turn kinds return their bridge directly, with no launch that could fail here; a
    // wrong binary path can show up no earlier than a turn start.
    case config::AgentKind::CursorAgent:
      co_return AgentBridge(std::in_place_index<2>,
                            cursor_agent::new_cursor_agent_bridge(
                                runner.cursor_agent, model, resume_id, new_shared_stderr_tail()));
    case config::AgentKind::OpenClaw:
      co_return AgentBridge(std::in_place_index<3>,
                            openclaw::new_openclaw_bridge(
                                runner.openclaw, model, resume_id, new_shared_stderr_tail(),
                                config::approval_policy_allows_everything(runner.approval_policy)));
    case config::AgentKind::Grok: {
      // Grok sessions start afresh: the resume id is not used.
      auto bridge = grok::spawn_grok_bridge(runner.grok, model, workspace, std::nullopt,
                                            new_shared_stderr_tail(), ex,
                                            /*answers_permissions_itself=*/false);
      if (!bridge.ok()) co_return Err(std::move(bridge).error());
      co_return AgentBridge(std::in_place_index<4>, std::move(*bridge));
    }
    case config::AgentKind::MuseCode:
      co_return AgentBridge(std::in_place_index<5>,
                            muse_code::new_muse_code_bridge(runner.muse_code, model, resume_id,
                                                            new_shared_stderr_tail()));
  }
  // Reached only when kind holds a value outside the enumerators above, such as one cast from a
  // bad integer.
  co_return Err(Error("unknown agent kind"));
}

asio::awaitable<Result<AgentTurnCursor>> start_agent_turn(AgentBridge& bridge,
                                                          const AgentTurn& turn,
                                                          const std::filesystem::path& workspace) {
  // The bridge stays with the caller and is used by reference across the awaits, so it must
  // outlive this coroutine. Each case puts the cursor at the bridge's own index, which
  // next_agent_event checks.
  switch (bridge.index()) {
    case 0: {
      auto r = co_await codex::start_codex_bridge(workspace, std::get<0>(bridge), turn);
      if (!r.ok()) co_return Err(std::move(r).error());
      co_return AgentTurnCursor(std::in_place_index<0>, std::move(*r));
    }
    case 1: {
      auto r = co_await claude_code::start_claude_code_bridge(std::get<1>(bridge), turn);
      if (!r.ok()) co_return Err(std::move(r).error());
      co_return AgentTurnCursor(std::in_place_index<1>, std::move(*r));
    }
    case 2: {
      auto r =
          co_await cursor_agent::start_cursor_agent_bridge(std::get<2>(bridge), turn, workspace);
      if (!r.ok()) co_return Err(std::move(r).error());
      co_return AgentTurnCursor(std::in_place_index<2>, std::move(*r));
    }
    case 3: {
      auto r = co_await openclaw::start_openclaw_bridge(std::get<3>(bridge), turn, workspace);
      if (!r.ok()) co_return Err(std::move(r).error());
      co_return AgentTurnCursor(std::in_place_index<3>, std::move(*r));
    }
    case 4: {
      auto r = co_await grok::start_grok_bridge(std::get<4>(bridge), util::path_to_utf8(workspace),
                                                turn);
      if (!r.ok()) co_return Err(std::move(r).error());
      co_return AgentTurnCursor(std::in_place_index<4>, std::move(*r));
    }
    // Stands for index 5. Another index arriving here, such as that of a newly added seventh kind,
    // makes std::get throw std::bad_variant_access instead of driving the wrong adapter.
    default: {
      auto r = co_await muse_code::start_muse_code_bridge(std::get<5>(bridge), turn, workspace);
      if (!r.ok()) co_return Err(std::move(r).error());
      co_return AgentTurnCursor(std::in_place_index<5>, std::move(*r));
    }
  }
}

asio::awaitable<std::optional<AgentEventBatch>> next_agent_event(AgentBridge& bridge,
                                                                 AgentTurnCursor& cursor) {
  // Checked before the switch, since each case reads both variants at one index. A Codex bridge
  // (0) with a Grok cursor (4) stops here instead of throwing std::bad_variant_access from
  // std::get.
  if (cursor.index() != bridge.index()) variants_mismatched();
  switch (bridge.index()) {
    case 0:
      co_return co_await codex::codex_next_events(std::get<0>(bridge), std::get<0>(cursor));
    case 1:
      co_return co_await claude_code::next_claude_code_event(std::get<1>(bridge),
                                                             std::get<1>(cursor));
    case 2:
      co_return co_await cursor_agent::next_cursor_agent_event(std::get<2>(bridge),
                                                               std::get<2>(cursor));
    case 3:
      co_return co_await openclaw::next_openclaw_event(std::get<3>(bridge), std::get<3>(cursor));
    case 4:
      co_return co_await grok::next_grok_event(std::get<4>(bridge), std::get<4>(cursor));
    default:
      co_return co_await muse_code::next_muse_code_event(std::get<5>(bridge), std::get<5>(cursor));
  }
}

std::string take_agent_output_end(AgentBridge& bridge) {
  // What the reader of each kind's current process noted of its end.
  struct Take {
    // The call operators cover every alternative of AgentBridge; std::visit won't compile if a new
    // kind lacks one.
    std::string operator()(codex::CodexAppServer& b) const {
      return b.process.frames.take_end_note();
    }
    std::string operator()(claude_code::ClaudeBridge& b) const { return b.frames.take_end_note(); }
    std::string operator()(openclaw::OpenClawBridge& b) const { return b.frames.take_end_note(); }
    std::string operator()(grok::GrokBridge& b) const { return b.frames.take_end_note(); }
    // A per-turn bridge may hold no process, as before its first turn; that counts as a plain end
    // and gives an empty note.
    std::string operator()(cursor_agent::CursorAgentBridge& b) const {
      return b.process ? b.process->frames.take_end_note() : std::string();
    }
    std::string operator()(muse_code::MuseCodeBridge& b) const {
      return b.process ? b.process->frames.take_end_note() : std::string();
    }
  };
  const std::string note = std::visit(Take{}, bridge);
  if (note.empty()) return note;
  // The over-bound marker gets a text of its own, with the marker kept at the front. Any other
  // note is taken as a read error: a note of "reset" becomes "agent stdout read error: reset; the
  // turn was ended".
  if (note == kAgentLineOverCap) {
    return std::string(kAgentLineOverCap) +
           ": the agent's reply line was over the bound; the turn was ended";
  }
  return "agent stdout read error: " + note + "; the turn was ended";
}

asio::awaitable<Status> send_approval_decision(AgentBridge& bridge, std::string_view approval_id,
                                               cloud::ApprovalDecision decision) {
  // approval_id is a view, so its text must stay alive until the awaited call ends. Codex, Claude
  // Code and Grok are awaited; the other three return their status at once without suspending.
  switch (bridge.index()) {
    case 0:
      co_return co_await codex::codex_send_approval_decision(std::get<0>(bridge), approval_id,
                                                             decision);
    case 1:
      co_return co_await claude_code::send_claude_code_approval_decision(std::get<1>(bridge),
                                                                         approval_id, decision);
    case 2:
      // The decision isn't passed on: the adapter refuses accept and decline alike, and its status
      // carries the refusal.
      co_return cursor_agent::send_cursor_agent_approval_decision(std::get<2>(bridge), approval_id);
    case 3:
      co_return openclaw::openclaw_send_approval_decision(std::get<3>(bridge), approval_id,
                                                          decision);
    case 4:
      co_return co_await grok::grok_send_approval_decision(std::get<4>(bridge), approval_id,
                                                           decision);
    default:
      co_return muse_code::send_muse_code_approval_decision(std::get<5>(bridge), approval_id);
  }
}

}  // namespace korvel::agent
