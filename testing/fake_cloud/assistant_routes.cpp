// The assistant's threads: creation, message posts that start a turn, the turn's
// progress as the thread's `has_active_turn`, and the message list. Posts are refused
// as the real assistant refuses them: a turn still running, a full thread, a message
// over the length limit, no model configured; a test can also queue refusals by code.
#include "testing/fake_cloud/handlers.h"

namespace korvel::testing::fake {
namespace {

using Json = nlohmann::json;

// The status each refusal comes with; the body names the code in "error".
int refusal_status(const std::string& code) {
  if (code == "turn_active" || code == "thread_full") return 409;
  if (code == "message_too_long") return 413;
  return 400;
}

Reply refuse(const std::string& code) { return Reply::error(refusal_status(code), code); }

std::optional<Reply> post_refusal(AssistantState& a, const Json& thread, const std::string& text) {
  if (!a.refusals.empty()) {
    std::string code = a.refusals.front();
    a.refusals.pop_front();
    return refuse(code);
  }
  if (!a.configured) return refuse("llm_config_missing");
  if (thread["busy_reads"].get<int>() > 0) return refuse("turn_active");
  if (thread["messages"].size() >= a.limits.max_thread_messages) return refuse("thread_full");
  if (text.size() > a.limits.max_message_chars) return refuse("message_too_long");
  return std::nullopt;
}

Reply post_message(Core& core, Json& thread, const Json& body) {
  if (!body.is_object() || body.size() != 1 || !body.contains("content") ||
      !body["content"].is_string())
    return Reply::error(400, "invalid_body", "exactly `content`, a string");
  std::string text = body["content"];
  AssistantState& a = core.world.assistant;
  if (auto refusal = post_refusal(a, thread, text)) return *refusal;
  Json& messages = thread["messages"];
  std::int64_t seq = static_cast<std::int64_t>(messages.size()) + 1;
  Json user{{"seq", seq}, {"role", "user"}, {"content", text}};
  messages.push_back(user);
  for (Json m : a.script) {
    m["seq"] = ++seq;
    messages.push_back(std::move(m));
  }
  thread["busy_reads"] = static_cast<int>(a.busy_reads);
  return Reply::json(201,
                     {{"message", user}, {"turn", {{"id", new_uuid()}, {"status", "running"}}}});
}

Reply list_messages(const Request& req, const Json& thread) {
  std::int64_t after = 0;
  std::size_t limit = SIZE_MAX;
  if (auto it = req.query.find("after"); it != req.query.end()) after = std::stoll(it->second);
  if (auto it = req.query.find("limit"); it != req.query.end()) limit = std::stoul(it->second);
  Json out = Json::array();
  for (const auto& msg : thread["messages"]) {
    if (msg["seq"].get<std::int64_t>() > after && out.size() < limit) out.push_back(msg);
  }
  return Reply::json(200, out);
}

}  // namespace

Reply handle_assistant(Core& core, const Request& req, Json& ws, const Json& body,
                       const std::vector<std::string>& rest) {
  std::vector<std::string> p;
  const std::string& m = req.method;
  Json& threads = ws["threads"];
  if (m == "POST" && match_segments(rest, {"threads", ""}, p)) {
    if (!body.is_object()) return Reply::error(400, "invalid_body", "the body is an object");
    Json thread{{"id", new_uuid()}, {"created_at", rfc3339(core.now())}};
    threads.push_back({{"id", thread["id"]}, {"messages", Json::array()}, {"busy_reads", 0}});
    thread["has_active_turn"] = false;
    return Reply::json(201, thread);
  }
  if (rest.size() < 3 || rest[0] != "threads") return Reply::error(404, "not_found");
  Json* thread = nullptr;
  for (auto& t : threads) {
    if (t["id"] == rest[1]) thread = &t;
  }
  if (!thread) return Reply::error(404, "thread_not_found");
  std::vector<std::string> tail(rest.begin() + 2, rest.end());
  if (m == "GET" && match_segments(tail, {""}, p)) {
    int busy = (*thread)["busy_reads"].get<int>();
    if (busy > 0) (*thread)["busy_reads"] = busy - 1;
    return Reply::json(200, {{"id", (*thread)["id"]}, {"has_active_turn", busy > 0}});
  }
  if (match_segments(tail, {"messages", ""}, p)) {
    if (m == "POST") return post_message(core, *thread, body);
    if (m == "GET") return list_messages(req, *thread);
  }
  return Reply::error(404, "not_found");
}

}  // namespace korvel::testing::fake
