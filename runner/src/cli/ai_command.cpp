#include "cli/ai_command.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>

#include "cli/rest_frame.h"
#include "cli/terminal_text.h"
#include "cloud/api_client.h"
#include "cloud/api_context.h"
#include "util/async/clock.h"
#include "util/async/runtime.h"
#include "util/text.h"

namespace korvel::cli {
namespace ai_flow {

using boost::asio::awaitable;
using cloud::ApiClient;
using cloud::ApiResult;
using nlohmann::json;

constexpr std::size_t kPageLimit = 200;
constexpr auto kPollPause = std::chrono::milliseconds(1500);
// A --timeout beyond this waits as long as this (the clock cannot go further).
constexpr std::uint64_t kLongestWaitSecs = 10ull * 365 * 24 * 3600;

void to_stderr(const std::string& text) {
  if (text.empty()) return;
  std::fflush(stdout);
  std::fputs(text.c_str(), stderr);
}

int fail_with_text(const std::string& text) {
  json body{{"error", text}};
  to_stderr(compact_json(body) + "\n");
  return 1;
}

std::optional<std::int64_t> seq_of(const json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("seq");
  if (it == message.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) return std::nullopt;
  return it->get<std::int64_t>();
}

std::string text_member(const json& object, const char* name) {
  if (!object.is_object()) return "";
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string thread_path(const ApiClient& api, const std::string& thread) {
  return fmt::format("workspaces/{}/assistant/threads/{}/", path_segment(api.workspace_slug),
                     path_segment(thread));
}

// One page of the messages after `after`. Anything but an array is no message.
awaitable<ApiResult<std::vector<json>>> poll_ai_messages(const ApiClient& api,
                                                         const std::string& thread,
                                                         std::int64_t after) {
  auto reply = co_await cloud::api_get(
      api,
      fmt::format("{}messages/?after={}&limit={}", thread_path(api, thread), after, kPageLimit));
  if (!reply) co_return std::move(reply).error();
  std::vector<json> out;
  if (reply->is_array()) {
    for (auto& m : *reply) out.push_back(std::move(m));
  }
  co_return out;
}

// Every message after `after`: a full page is followed by the next one from
// its last seq, so a reply past the first 200 messages is still found.
awaitable<ApiResult<std::vector<json>>> all_messages_after(const ApiClient& api,
                                                           const std::string& thread,
                                                           std::int64_t after) {
  std::vector<json> all;
  for (;;) {
    auto page = co_await poll_ai_messages(api, thread, after);
    if (!page) co_return std::move(page).error();
    std::int64_t next = after;
    for (const auto& m : *page) {
      if (auto s = seq_of(m); s && *s > next) next = *s;
    }
    bool full = page->size() >= kPageLimit;
    for (auto& m : *page) all.push_back(std::move(m));
    // A page without a later seq cannot lead anywhere new.
    if (!full || next <= after) break;
    after = next;
  }
  co_return all;
}

awaitable<int> ask(config::Paths paths, AiRequest request) {
  auto context = cloud::resolve_api_context(paths);
  if (!context) co_return cloud::eprint_line(context.error());
  auto ex = co_await boost::asio::this_coro::executor;
  auto built = cloud::build_api_http_client(*context, ex);
  if (!built.ok())
    co_return cloud::eprint_line(
        api_failure(built.error().message(), cloud::ApiErrorKind::RequestFailed));
  const ApiClient& api = *built;

  auto created = co_await cloud::api_send_json(
      api, "POST",
      fmt::format("workspaces/{}/assistant/threads/", path_segment(api.workspace_slug)),
      json::object());
  if (!created) co_return cloud::eprint_line(created.error());
  if (!created->is_object() || !created->contains("id") || !(*created)["id"].is_string())
    co_return cloud::eprint_line(api_failure("assistant returned a thread without an id",
                                             cloud::ApiErrorKind::RequestFailed));
  const std::string thread = (*created)["id"].get<std::string>();

  json message{{"content", request.message}};
  auto sent =
      co_await cloud::api_send_json(api, "POST", thread_path(api, thread) + "messages/", message);
  if (!sent) co_return cloud::eprint_line(ai_error_message(std::move(sent).error()));
  std::int64_t after = 0;
  std::string turn_id;
  if (sent->is_object()) {
    if (auto it = sent->find("message"); it != sent->end()) after = seq_of(*it).value_or(0);
    if (auto it = sent->find("turn"); it != sent->end()) turn_id = text_member(*it, "id");
  }

  if (!request.json) to_stderr("Assistant is working\u2026\n");
  const auto deadline =
      async::now() + std::chrono::seconds(std::min(request.timeout, kLongestWaitSecs));
  std::set<std::optional<std::int64_t>> seen;
  std::int64_t progress_after = after;
  for (;;) {
    if (!request.json) {
      auto page = co_await poll_ai_messages(api, thread, progress_after);
      if (page) {
        for (const auto& m : *page) {
          to_stderr(assistant_progress_line(m, seen));
          if (auto s = seq_of(m); s && *s > progress_after && page->size() >= kPageLimit)
            progress_after = *s;
        }
      }
    }
    auto state = co_await cloud::api_get(api, thread_path(api, thread));
    if (!state) co_return cloud::eprint_line(state.error());
    bool active = state->is_object() && state->contains("has_active_turn") &&
                  (*state)["has_active_turn"].is_boolean() &&
                  (*state)["has_active_turn"].get<bool>();
    if (!active) break;
    if (async::now() >= deadline)
      co_return fail_with_text(fmt::format(
          "timed out after {}s waiting for the assistant; the turn may still be running — check "
          "Korvel to see the result",
          request.timeout));
    co_await async::sleep_for(kPollPause);
  }

  auto messages = co_await all_messages_after(api, thread, after);
  if (!messages) co_return cloud::eprint_line(messages.error());
  AiResult result = render_ai_result(thread, turn_id, *messages, request.json);
  to_stderr(result.err);
  if (!result.out.empty()) {
    std::fputs(result.out.c_str(), stdout);
    if (std::fflush(stdout) != 0) co_return 1;
  }
  co_return result.failed ? 1 : 0;
}

}  // namespace ai_flow

cloud::ApiError ai_error_message(cloud::ApiError error) {
  if (!error.detail) return error;
  nlohmann::json body = nlohmann::json::parse(*error.detail, nullptr, false);
  if (!body.is_object() || !body.contains("error") || !body["error"].is_string()) return error;
  const std::string code = body["error"].get<std::string>();
  std::string text;
  if (code == "turn_active") {
    text = "the assistant is already handling another turn on this thread — try again shortly";
  } else if (code == "thread_full") {
    text = "this assistant thread is full; start a new one and retry";
  } else if (code == "message_too_long") {
    text = "the AI command is too long; shorten it and retry";
  } else if (code == "llm_config_missing") {
    text =
        "the Korvel AI assistant is not set up yet. It is BYOK (bring your own key): add your LLM "
        "provider and API key under Settings → AI assistant in Korvel, then run `korvel ai` again";
  } else {
    return error;
  }
  return cloud::ApiError{std::move(text), std::nullopt, cloud::ApiErrorKind::InvalidRequest};
}

std::string assistant_progress_line(const nlohmann::json& message,
                                    std::set<std::optional<std::int64_t>>& seen) {
  std::string role = ai_flow::text_member(message, "role");
  std::string content(util::trim(ai_flow::text_member(message, "content")));
  const char* mark = role == "tool_call" || role == "tool_result" ? "  \u00b7 "
                     : role == "error"                            ? "  \u2717 "
                                                                  : nullptr;
  if (!mark) return "";
  bool fresh = seen.insert(ai_flow::seq_of(message)).second;
  if (!fresh || content.empty()) return "";
  return mark + terminal_safe(content) + "\n";
}

AiResult render_ai_result(const std::string& thread_id, const std::string& turn_id,
                          const std::vector<nlohmann::json>& messages, bool json_mode) {
  AiResult result;
  std::vector<std::string> replies, errors;
  for (const auto& m : messages) {
    std::string role = ai_flow::text_member(m, "role");
    std::string content(util::trim(ai_flow::text_member(m, "content")));
    if (role == "error") result.failed = true;
    if (content.empty()) continue;
    if (role == "assistant") replies.push_back(content);
    if (role == "error") errors.push_back(content);
  }
  if (json_mode) {
    nlohmann::json doc{{"messages", messages}, {"thread_id", thread_id}, {"turn_id", turn_id}};
    result.out = compact_json(doc) + "\n";
    return result;
  }
  if (!errors.empty()) {
    result.err = "\nThe assistant could not complete the request:\n";
    for (const auto& e : errors) result.err += "  " + terminal_safe(e) + "\n";
    result.failed = true;
    return result;
  }
  result.failed = false;
  if (replies.empty()) {
    result.err = "The assistant finished without a reply.\n";
    result.failed = true;
    return result;
  }
  result.out = terminal_safe(fmt::format("{}\n", fmt::join(replies, "\n\n")));
  return result;
}

void install_ai_handler(HandlerTable& table) {
  table.set<AiRequest>([](AiRequest request, FlowContext& ctx) -> FlowResult {
    return ctx.runtime.block_on(ai_flow::ask(ctx.paths, std::move(request)));
  });
}

}  // namespace korvel::cli
