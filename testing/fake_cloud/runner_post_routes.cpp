// Run and chat POSTs: each body is recorded with its Idempotency-Key after the fake has
// checked that its `type` belongs to the endpoint, its ids match the path and (when the
// registry is on) the run or chat session was assigned to the runner. A key the runner
// used before gets the stored reply again when the body is the same, and 422 when not.
#include <map>
#include <set>

#include "testing/fake_cloud/auth.h"
#include "testing/fake_cloud/handlers.h"

namespace korvel::testing::fake {
namespace {

// The message types each path word accepts.
const std::set<std::string>& accepted_types(Endpoint e, const std::string& action) {
  static const std::map<std::string, std::set<std::string>> kRun = {
      {"accept", {"accept"}},
      {"started", {"run_started"}},
      {"approvals", {"approval_request"}},
      {"awaiting-reauth", {"run_awaiting_reauth"}},
      {"complete", {"run_completed"}},
      {"pause", {"run_paused"}},
      {"fail", {"run_failed"}},
      {"cancelled", {"run_cancelled"}},
      {"resumed", {"run_resumed"}},
      {"events", {"run_event", "run_events"}},
      {"queued", {"run_queued"}},
  };
  static const std::map<std::string, std::set<std::string>> kChat = {
      {"started", {"chat_started"}},
      {"events", {"chat_event"}},
      {"approvals", {"chat_approval_request"}},
      {"failed", {"chat_failed"}},
      {"closed", {"chat_closed"}},
  };
  static const std::map<std::string, std::set<std::string>> kChatMessage = {
      {"started", {"chat_message_started"}}, {"complete", {"chat_message_completed"}}};
  static const std::set<std::string> kNone;
  const auto& table = e == Endpoint::ChatSessionAction   ? kChat
                      : e == Endpoint::ChatMessageAction ? kChatMessage
                                                         : kRun;
  auto it = table.find(action);
  return it == table.end() ? kNone : it->second;
}

bool member_is(const nlohmann::json& body, const char* name, const std::string& value) {
  return body.contains(name) && body[name].is_string() && body[name].get<std::string>() == value;
}

// With the registry on, a post about a run or chat session the runner was never given.
std::optional<Reply> unknown_target(const World& world, const RunnerPost& post) {
  if (!world.known_runs_only) return std::nullopt;
  bool chat =
      post.endpoint == Endpoint::ChatSessionAction || post.endpoint == Endpoint::ChatMessageAction;
  const auto& table = chat ? world.chat_sessions : world.runs;
  auto it = table.find(chat ? post.chat_session_id : post.run_id);
  if (it != table.end() && it->second == post.runner_id) return std::nullopt;
  return chat ? Reply::error(404, "chat_session_not_found") : Reply::error(404, "run_not_found");
}

// The runner's next queued assignment, the moment its run's ending is taken.
void hand_out_next_work(Core& core, const RunnerPost& post) {
  static const std::set<std::string> kEndings = {"complete", "fail", "cancelled"};
  if (post.endpoint != Endpoint::RunAction || !kEndings.count(post.action)) return;
  auto queue = core.world.queued_work.find(post.runner_id);
  if (queue == core.world.queued_work.end() || queue->second.empty()) return;
  auto runner = core.world.runners.find(post.runner_id);
  if (runner == core.world.runners.end()) return;
  nlohmann::json next = std::move(queue->second.front());
  queue->second.pop_front();
  core.note_assignment(post.runner_id, next);
  runner->second.stream.push(std::move(next), std::nullopt);
  core.cv.notify_all();
}

}  // namespace

Reply handle_runner_post(Core& core, const Request& req, const Route& route) {
  if (route.endpoint == Endpoint::RunQueued && !core.world.queued_endpoint_present)
    return Reply::text(404, "<h1>Not Found</h1>", "text/html");
  auto auth = authenticate_runner(core, req, nullptr);
  if (auth.refusal) return *auth.refusal;
  auto key = req.header("Idempotency-Key");
  if (!key || key->empty()) return Reply::error(400, "missing_idempotency_key");
  nlohmann::json body;
  if (auto refusal = json_body_refusal(req, body)) return *refusal;
  if (!body.is_object() || !body.contains("type") || !body["type"].is_string())
    return Reply::error(400, "invalid_body", "the body is an object with a string `type`");

  RunnerPost post;
  post.endpoint = route.endpoint;
  post.runner_id = auth.runner->id;
  post.path = req.raw_path;
  post.idempotency_key = *key;
  bool ids_match = true;
  switch (route.endpoint) {
    case Endpoint::ChatMessageAction:
      post.chat_session_id = route.params[0];
      post.message_id = route.params[1];
      post.action = route.params[2];
      ids_match = member_is(body, "chat_session_id", post.chat_session_id) &&
                  member_is(body, "message_id", post.message_id);
      break;
    case Endpoint::ChatSessionAction:
      post.chat_session_id = route.params[0];
      post.action = route.params[1];
      ids_match = member_is(body, "chat_session_id", post.chat_session_id);
      break;
    default:
      post.run_id = route.params[0];
      post.action = route.params[1];
      ids_match = member_is(body, "run_id", post.run_id);
      break;
  }
  if (!accepted_types(route.endpoint, post.action).count(body["type"].get<std::string>()))
    return Reply::error(
        422, "type_does_not_match_endpoint",
        "`" + body["type"].get<std::string>() + "` is not posted to " + post.action);
  if (!ids_match) return Reply::error(422, "body_does_not_match_path");
  if (auto refusal = unknown_target(core.world, post)) return *refusal;

  std::string stored_key = post.runner_id + " " + *key;
  auto stored = core.world.idempotent_posts.find(stored_key);
  if (stored != core.world.idempotent_posts.end() && stored->second.body != body)
    return Reply::error(422, "idempotency_key_reused",
                        "this Idempotency-Key was used with another body");
  post.replay = stored != core.world.idempotent_posts.end();
  Reply reply = post.replay ? stored->second.reply
                            : Reply::json(200, {{"ok", true}, {"receipt", new_uuid()}});
  if (!post.replay) core.world.idempotent_posts[stored_key] = StoredPost{body, reply};
  if (!post.replay) hand_out_next_work(core, post);
  post.body = std::move(body);
  core.world.posts.push_back(std::move(post));
  core.cv.notify_all();
  return reply;
}

}  // namespace korvel::testing::fake
