/*
 * Reads facts out of agent events: a kind and a one-line summary for an event, and from a raw
 * event's method and JSON params the token usage, shell commands started and finished, and
 * assistant text. Two shapes of params are understood, a single typed "item" and a "content"
 * array, and the method decides which one is read. Fields are looked up through json_member and
 * json_string_member, which give null for a missing or wrongly typed one, so malformed params lead
 * to an empty result. Nothing is kept between calls.
 */
#include "agents/core/event_helpers.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "util/text.h"

namespace korvel::agent {

// The pointer leads into v and is valid only while v lives unchanged. A member whose value is JSON
// null still gives a non-null pointer.
const nlohmann::json* json_member(const nlohmann::json& v, const char* name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

const std::string* json_string_member(const nlohmann::json& v, const char* name) {
  const auto* m = json_member(v, name);
  return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

namespace {

// Gives params.item only if it is an object whose "type" equals the wanted one, so callers need a
// single null check.
const nlohmann::json* typed_item(const nlohmann::json& params, std::string_view type) {
  const auto* item = json_member(params, "item");
  if (item == nullptr || !item->is_object()) return nullptr;
  const auto* t = json_string_member(*item, "type");
  return t != nullptr && *t == type ? item : nullptr;
}

// Copies the text, so a snapshot built from it does not depend on params.
std::optional<std::string> opt_string(const nlohmann::json& v, const char* name) {
  if (const auto* s = json_string_member(v, name)) return *s;
  return std::nullopt;
}

// The printed form of a wire name: "agent_crash" is printed "AgentCrash".
std::string camel_case(std::string_view wire) {
  std::string out;
  bool upper = true;
  for (char c : wire) {
    // Underscores are dropped and only set the flag, so several in a row act as one.
    if (c == '_') {
      upper = true;
      continue;
    }
    // Only a to z are shifted. Another character, such as a digit after an underscore, is copied
    // as it is and still uses up the flag.
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

// Takes the text by value and shortens that copy. The limit counts bytes, and a character that
// straddles it is left out whole.
std::string cut(std::string text, std::size_t max) {
  util::truncate_at_char_boundary(text, max);
  return text;
}

}  // namespace

std::string agent_event_kind(const AgentEvent& event) {
  // There is no catch-all overload, so an alternative added to AgentEvent does not compile until
  // it gets a text here and in the summary.
  struct Visitor {
    std::string operator()(const RunStarted&) const { return "run/started"; }
    std::string operator()(const RawEvent& e) const { return cut(e.method, 64); }
    std::string operator()(const ApprovalRequestEvent&) const { return "approval/request"; }
    std::string operator()(const AwaitingReauth&) const { return "auth/awaiting_reauth"; }
    std::string operator()(const Completed&) const { return "run/completed"; }
    std::string operator()(const Failed&) const { return "run/failed"; }
  };
  return std::visit(Visitor{}, event);
}

std::string summarize_agent_event(const AgentEvent& event) {
  struct Visitor {
    std::string operator()(const RunStarted& e) const {
      return fmt::format("run started thread={}", e.thread_id.value_or(""));
    }
    std::string operator()(const RawEvent& e) const {
      return fmt::format("raw method={}", e.method);
    }
    std::string operator()(const ApprovalRequestEvent& e) const {
      return fmt::format("approval request id={} kind={}", e.approval_id,
                         camel_case(cloud::wire_name(e.kind)));
    }
    std::string operator()(const AwaitingReauth&) const { return "awaiting reauth"; }
    std::string operator()(const Completed&) const { return "run completed"; }
    std::string operator()(const Failed& e) const {
      return fmt::format("run failed reason={}", camel_case(cloud::wire_name(e.reason)));
    }
  };
  // The limit covers the prefix too: "raw method=" takes 11 bytes, which leaves 189 for the
  // method.
  return cut(std::visit(Visitor{}, event), 200);
}

std::optional<cloud::TokenUsage> extract_token_usage(const nlohmann::json& params) {
  const nlohmann::json* src = &params;
  // The order input, output, total must match the order in which TokenUsage is filled at the end.
  std::array<const char*, 3> names = {"input_tokens", "output_tokens", "total_tokens"};
  // A "usage" member wins by being present. If it is incomplete, the result is empty; the top
  // level is not tried.
  if (const auto* usage = json_member(params, "usage")) {
    src = usage;
  } else if (const auto* codex = json_member(params, "tokenUsage")) {
    const auto* total = json_member(*codex, "total");
    // Without "total" there is no answer, even if tokenUsage holds other counts such as "last".
    if (total == nullptr) return std::nullopt;
    src = total;
    names = {"inputTokens", "outputTokens", "totalTokens"};
  }
  auto read = [src](const char* name) -> std::optional<std::uint64_t> {
    const auto* v = json_member(*src, name);
    if (v == nullptr) return std::nullopt;
    // Tried first, because an unsigned value may exceed what int64 can hold.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // A non-negative number can also be stored as signed, as when the JSON is built from an int;
    // negative numbers and fractions are refused.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(v->get<std::int64_t>());
    }
    return std::nullopt;
  };
  auto in = read(names[0]);
  auto out = read(names[1]);
  auto total = read(names[2]);
  // All three counts are required; a missing total is not computed from the other two.
  if (!in || !out || !total) return std::nullopt;
  return cloud::TokenUsage{*in, *out, *total};
}

std::optional<ipc::ExecCommandSnapshot> read_exec_command_start(std::string_view method,
                                                                const nlohmann::json& params,
                                                                util::Timestamp now) {
  if (method == "item/started") {
    const auto* item = typed_item(params, "commandExecution");
    if (item == nullptr) return std::nullopt;
    const auto* status = json_string_member(*item, "status");
    const auto* command = json_string_member(*item, "command");
    if (status == nullptr || *status != "inProgress" || command == nullptr) return std::nullopt;
    // A view into the string inside params, copied into the snapshot before returning.
    std::string_view trimmed = util::trim(*command);
    if (trimmed.empty()) return std::nullopt;
    return ipc::ExecCommandSnapshot{
        std::string(trimmed), opt_string(*item, "cwd"), opt_string(*item, "id"), now, std::nullopt,
        std::nullopt};
  }
  if (method == "assistant/message") {
    const auto* content = json_member(params, "content");
    if (content == nullptr || !content->is_array()) return std::nullopt;
    // Later matches overwrite earlier ones, so a message with the Bash commands "one" and "two"
    // reports "two". Skipped elements leave the earlier match in place.
    std::optional<ipc::ExecCommandSnapshot> last;
    for (const auto& el : *content) {
      const auto* type = json_string_member(el, "type");
      const auto* name = json_string_member(el, "name");
      const auto* input = json_member(el, "input");
      if (type == nullptr || *type != "tool_use" || name == nullptr || *name != "Bash" ||
          input == nullptr || !input->is_object()) {
        continue;
      }
      const auto* command = json_string_member(*input, "command");
      if (command == nullptr) continue;
      std::string_view trimmed = util::trim(*command);
      if (trimmed.empty()) continue;
      last = ipc::ExecCommandSnapshot{std::string(trimmed), std::nullopt, opt_string(el, "id"), now,
                                      std::nullopt,         std::nullopt};
    }
    return last;
  }
  return std::nullopt;
}

std::vector<ExecCompletion> read_exec_command_completions(std::string_view method,
                                                          const nlohmann::json& params) {
  std::vector<ExecCompletion> out;
  if (method == "user/toolResult") {
    // Tool results of the stream-JSON agents: a "tool_result" element names
    // its call in "tool_use_id"; a boolean "is_error" tells the outcome, and
    // without one the outcome is unknown.
    const auto* content = json_member(params, "content");
    if (content == nullptr || !content->is_array()) return out;
    for (const auto& el : *content) {
      const auto* type = json_string_member(el, "type");
      const auto* id = json_string_member(el, "tool_use_id");
      // The element does not say which tool it answers, so the ids returned can belong to calls
      // other than shell commands.
      if (type == nullptr || *type != "tool_result" || id == nullptr) continue;
      const auto* is_error = json_member(el, "is_error");
      std::optional<bool> success;
      if (is_error != nullptr && is_error->is_boolean()) success = !is_error->get<bool>();
      out.emplace_back(*id, success);
    }
    return out;
  }
  if (method == "item/completed") {
    const auto* item = typed_item(params, "commandExecution");
    if (item == nullptr) return out;
    const auto* id = json_string_member(*item, "id");
    if (id == nullptr) return out;
    std::optional<bool> success;
    // Any text other than "completed" counts as a failure; a status that is missing or not a
    // string leaves the outcome unknown.
    if (const auto* status = json_string_member(*item, "status")) success = *status == "completed";
    out.emplace_back(*id, success);
  }
  return out;
}

std::optional<std::string> read_agent_message_text(std::string_view method,
                                                   const nlohmann::json& params) {
  std::string text;
  if (method == "item/completed") {
    const auto* item = typed_item(params, "agentMessage");
    const auto* t = item == nullptr ? nullptr : json_string_member(*item, "text");
    if (t == nullptr) return std::nullopt;
    text = *t;
  } else if (method == "assistant/message") {
    const auto* content = json_member(params, "content");
    if (content == nullptr || !content->is_array()) return std::nullopt;
    for (const auto& el : *content) {
      const auto* type = json_string_member(el, "type");
      const auto* t = json_string_member(el, "text");
      if (type == nullptr || *type != "text" || t == nullptr) continue;
      std::string_view piece = util::trim(*t);
      if (piece.empty()) continue;
      // The separator goes in only between pieces that have text, so " one ", "  " and "two" give
      // "one", a blank line, "two".
      if (!text.empty()) text += "\n\n";
      text += piece;
    }
  } else {
    return std::nullopt;
  }
  // Needed for the single item, whose text is still untrimmed here; the pieces of a content array
  // were trimmed one by one.
  std::string trimmed(util::trim(text));
  if (trimmed.empty()) return std::nullopt;
  // The cut comes after the trim, so a shortened text may end in white space.
  util::truncate_at_char_boundary(trimmed, 4000);
  return trimmed;
}

}  // namespace korvel::agent
