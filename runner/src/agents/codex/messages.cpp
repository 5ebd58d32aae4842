/*
 * Builds the JSON text of each message sent to the app server, writing members straight into a
 * string in the order of the calls. The *_params functions yield only the params object;
 * request_message and notification_message then wrap such text in the JSON-RPC envelope, so params
 * are built first. Replies to server requests are written whole, with the server's own id.
 */
#include "agents/codex/messages.h"

#include <nlohmann/json.hpp>

#include "util/json/dom.h"
#include "util/json/writer.h"

namespace korvel::codex {
namespace {

// Outgoing lines are small; one allocation covers most of them.
constexpr std::size_t kInitialCapacity = 128;

// The capacity is a starting size and not a limit; a long prompt just makes the string grow.
std::string buffer() {
  std::string out;
  out.reserve(kInitialCapacity);
  return out;
}

}  // namespace

// The server's response carries the same id, so it must be unique among the requests still waiting
// for an answer.
std::string request_message(std::uint64_t id, std::string_view method,
                            std::string_view params_json) {
  std::string out = buffer();
  json::Writer w(out);
  w.begin_object();
  w.member("jsonrpc", "2.0");
  w.member("id", id);
  w.member("method", method);
  w.key("params");
  // The text goes in unquoted and must already be one complete JSON value, or the whole line is
  // malformed.
  w.raw(params_json);
  w.end_object();
  return out;
}

// Having no id is what makes this a notification in JSON-RPC: the server sends no response to it.
std::string notification_message(std::string_view method, std::string_view params_json) {
  std::string out = buffer();
  json::Writer w(out);
  w.begin_object();
  w.member("jsonrpc", "2.0");
  w.member("method", method);
  w.key("params");
  w.raw(params_json);
  w.end_object();
  return out;
}

std::string initialize_params(std::string_view version) {
  std::string out = buffer();
  json::Writer w(out);
  w.begin_object();
  w.key("clientInfo");
  w.begin_object();
  w.member("name", "korvel");
  w.member("version", version);
  w.end_object();
  w.end_object();
  return out;
}

namespace {

// A new and a resumed thread carry the same settings, after the resumed one's id.
std::string thread_params(std::optional<std::string_view> thread_id, std::string_view cwd,
                          const std::optional<std::string>& model, CodexThreadPolicy policy) {
  std::string out = buffer();
  json::Writer w(out);
  w.begin_object();
  // Only a resumed thread has an id to send; a new one gets its id from the server.
  if (thread_id) w.member("threadId", *thread_id);
  w.member("cwd", cwd);
  w.member_if("model", model);
  w.member("sandbox", policy.sandbox);
  w.member("approvalPolicy", policy.approval_policy);
  w.end_object();
  return out;
}

}  // namespace

std::string thread_start_params(std::string_view cwd, const std::optional<std::string>& model,
                                CodexThreadPolicy policy) {
  return thread_params(std::nullopt, cwd, model, policy);
}

std::string thread_resume_params(std::string_view thread_id, std::string_view cwd,
                                 const std::optional<std::string>& model,
                                 CodexThreadPolicy policy) {
  return thread_params(thread_id, cwd, model, policy);
}

std::string turn_start_params(std::string_view thread_id, std::string_view text,
                              const std::optional<std::string>& model,
                              const std::optional<std::string>& effort) {
  std::string out = buffer();
  json::Writer w(out);
  w.begin_object();
  w.member("threadId", thread_id);
  // The input is a list of typed items, and the prompt is sent as its single text item.
  w.key("input");
  w.begin_array();
  w.begin_object();
  w.member("type", "text");
  w.member("text", text);
  w.end_object();
  w.end_array();
  w.member_if("model", model);
  w.member_if("effort", effort);
  w.end_object();
  return out;
}

std::string turn_interrupt_params(std::string_view thread_id, std::string_view turn_id) {
  std::string out = buffer();
  json::Writer w(out);
  w.begin_object();
  w.member("threadId", thread_id);
  w.member("turnId", turn_id);
  w.end_object();
  return out;
}

std::string_view codex_decision_name(cloud::ApprovalDecision decision) {
  switch (decision) {
    case cloud::ApprovalDecision::Accept:
      return "accept";
    case cloud::ApprovalDecision::Decline:
      return "decline";
    case cloud::ApprovalDecision::AcceptForSession:
      return "acceptForSession";
  }
  // Reached only by a value outside the three enumerators, which is then answered as a refusal and
  // never as consent.
  return "decline";
}

std::string approval_reply(std::string_view request_id_json, cloud::ApprovalDecision decision) {
  std::string out = buffer();
  json::Writer w(out);
  w.begin_object();
  w.member("jsonrpc", "2.0");
  w.key("id");
  // The id must keep its JSON form: a request with id "4" is answered with the quotes, one with id
  // 4 without them.
  w.raw(request_id_json);
  w.key("result");
  w.begin_object();
  w.member("decision", codex_decision_name(decision));
  w.end_object();
  w.end_object();
  return out;
}

std::string method_not_found_reply(const nlohmann::json& id, std::string_view method) {
  std::string out = buffer();
  json::Writer w(out);
  w.begin_object();
  w.member("jsonrpc", "2.0");
  w.key("id");
  // Here the id is still a parsed value and is serialized on the spot, so a number stays a number
  // and text is quoted again.
  json::write_json(w, id);
  w.key("error");
  w.begin_object();
  w.member("code", kMethodNotFound);
  w.member("message", "method not found: " + std::string(method));
  w.end_object();
  w.end_object();
  return out;
}

}  // namespace korvel::codex
