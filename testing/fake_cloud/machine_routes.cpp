// The machine control session: open, long poll with acks, close, command results.
#include "testing/fake_cloud/auth.h"
#include "testing/fake_cloud/body_check.h"
#include "testing/fake_cloud/handlers.h"

namespace korvel::testing::fake {
namespace {

Reply open_session(Core& core, MachineState& m, const Request& req) {
  nlohmann::json body;
  if (auto refusal = json_body_refusal(req, body)) return *refusal;
  if (!body.is_object()) return Reply::error(400, "invalid_body", "the open body is an object");
  std::string session_id = m.sessions.open("machine session replaced by a newer session");
  m.stream.requeue();
  // Wakes a poll held for an earlier session, so that it rechecks its sid and can answer 409 now
  // rather than at its deadline.
  core.cv.notify_all();
  return Reply::json(200, {{"session_id", session_id},
                           {"welcome", {{"type", "welcome"}, {"dev_machine_id", m.id}}}});
}

Reply poll(Core& core, Lock& lock, MachineState& m, const Request& req, const std::string& sid) {
  // Tested before the body is read, so a poll from a replaced session gets its 409 and none of its
  // acks are applied.
  if (sid != m.sessions.current) return Reply::text(409, m.sessions.not_current_reason(sid));
  nlohmann::json body;
  if (auto refusal = json_body_refusal(req, body)) return *refusal;
  if (auto problem = check_machine_poll(body)) return Reply::error(400, "invalid_poll", *problem);
  // Acks are applied before the wait, so they count even if this poll is superseded or its session
  // replaced meanwhile.
  for (const auto& id : body["ack"]) {
    m.acked.push_back(id.get<std::string>());
    m.stream.ack(id.get<std::string>());
  }
  // A flag still set here means another poll is waiting. The newest poll wins: if A holds
  // generation 4 and B arrives, B takes 5 and its notify wakes A, which sees 4 against 5 and gives
  // up.
  if (m.sessions.poll_held) ++m.sessions.overlapping_polls;
  std::uint64_t generation = ++m.sessions.poll_generation;
  m.sessions.poll_held = true;
  core.cv.notify_all();

  auto deadline = std::chrono::steady_clock::now() + core.machine_poll_hold;
  core.wait(lock, deadline, [&] {
    return sid != m.sessions.current || generation != m.sessions.poll_generation ||
           m.stream.has_pending();
  });
  bool superseded = generation != m.sessions.poll_generation;
  // A superseded poll must leave the flag alone, because it now belongs to the newer poll.
  if (!superseded) m.sessions.poll_held = false;
  if (sid != m.sessions.current) return Reply::text(409, m.sessions.not_current_reason(sid));
  // A superseded poll answers with no messages and does not call take_pending, which leaves the
  // frames to the newer poll.
  nlohmann::json frames = superseded ? nlohmann::json::array() : m.stream.take_pending();
  return Reply::json(200, {{"messages", std::move(frames)}, {"server_time", rfc3339(core.now())}});
}

Reply command_result(Core& core, MachineState& m, const Request& req,
                     const std::string& request_id) {
  nlohmann::json body;
  if (auto refusal = json_body_refusal(req, body)) return *refusal;
  if (!body.is_object()) return Reply::error(400, "invalid_body", "the result body is an object");
  // Results are kept in arrival order without a check on the id, so a command reported twice
  // appears twice.
  m.results.push_back(CommandResult{request_id, std::move(body)});
  core.cv.notify_all();
  return Reply::json(200, {{"ok", true}});
}

}  // namespace

Reply handle_machine(Core& core, Lock& lock, const Request& req, const Route& route) {
  // params[0] is the machine for every endpoint here; params[1] is the session id for poll and
  // close, and the request id for a command result.
  auto auth = authenticate_machine(core, req, route.params[0]);
  if (auth.refusal) return *auth.refusal;
  MachineState& m = *auth.machine;
  switch (route.endpoint) {
    case Endpoint::MachineSessionOpen:
      return open_session(core, m, req);
    case Endpoint::MachinePoll:
      return poll(core, lock, m, req, route.params[1]);
    case Endpoint::MachineSessionClose:
      if (!m.sessions.close(route.params[1])) return Reply::error(404, "session_not_found");
      core.cv.notify_all();
      return Reply::no_content();
    case Endpoint::MachineCommandResult:
      return command_result(core, m, req, route.params[1]);
    default:
      return Reply::error(404, "not_found");
  }
}

}  // namespace korvel::testing::fake
