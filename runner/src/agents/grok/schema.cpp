/*
 * Builds the JSON-RPC lines sent to grok and picks values out of the JSON it sends back. The
 * builders share two envelope writers, one for requests and one for permission answers, and pass a
 * callback that fills in the inner part. The results hold no line end. The readers check the type
 * of each value before using it, so JSON of an unexpected shape gives nullopt and not an
 * exception.
 */
#include "agents/grok/schema.h"

#include <functional>
#include <nlohmann/json.hpp>

#include "agents/core/acp_message.h"
#include "util/json/dom.h"
#include "util/json/writer.h"

namespace korvel::grok {

using Json = nlohmann::json;

namespace {

// Written member by member, in the order the protocol lists them: a DOM
// would sort "id" before "jsonrpc" and every member of the params.
std::string request_line(std::uint64_t id, std::string_view method,
                         const std::function<void(korvel::json::Writer&)>& params) {
  // The writer appends to `out`, which is complete only after the outer object is closed.
  std::string out;
  korvel::json::Writer w(out);
  w.begin_object();
  w.member("jsonrpc", "2.0");
  w.member("id", id);
  w.member("method", method);
  w.key("params");
  // The callback must write exactly one value, since a key has just been written; the builders
  // here write a whole object, braces included.
  params(w);
  w.end_object();
  return out;
}

std::string permission_answer(const Json& request_id,
                              const std::function<void(korvel::json::Writer&)>& outcome) {
  std::string out;
  korvel::json::Writer w(out);
  w.begin_object();
  w.member("jsonrpc", "2.0");
  w.key("id");
  // The id is written as the JSON value it came as: 7 goes back as 7 and "req-1" as a quoted text,
  // so grok can match the answer to its request.
  korvel::json::write_json(w, request_id);
  w.key("result");
  w.begin_object();
  w.key("outcome");
  w.begin_object();
  // Unlike the params callback, this one writes only members, because the object around them is
  // already open.
  outcome(w);
  w.end_object();
  w.end_object();
  w.end_object();
  return out;
}

}  // namespace

std::string build_acp_request(std::uint64_t id, std::string_view method, const Json& params) {
  return request_line(id, method, [&params](korvel::json::Writer& w) {
    korvel::json::write_json(w, params);
  });
}

std::string build_grok_initialize(std::uint64_t id) {
  return request_line(id, "initialize", [](korvel::json::Writer& w) {
    w.begin_object();
    w.key("protocolVersion");
    w.unsigned_integer(1);
    w.key("clientCapabilities");
    w.begin_object();
    w.key("fs");
    w.begin_object();
    w.key("readTextFile");
    // Both file abilities are declared false, telling grok that this client does not serve reading
    // or writing of text files.
    w.boolean(false);
    w.key("writeTextFile");
    w.boolean(false);
    w.end_object();
    w.end_object();
    w.key("clientInfo");
    w.begin_object();
    w.member("name", "korvel");
    w.member("version", kClientVersion);
    w.end_object();
    w.end_object();
  });
}

std::string build_grok_session_new(std::uint64_t id, std::string_view cwd,
                                   const std::optional<std::string>& model) {
  return request_line(id, "session/new", [&](korvel::json::Writer& w) {
    w.begin_object();
    w.member("cwd", cwd);
    w.key("mcpServers");
    w.begin_array();
    w.end_array();
    // Without a model the member is left out entirely, not written as null.
    w.member_if("model", model);
    w.end_object();
  });
}

std::string build_grok_session_prompt(std::uint64_t id, std::string_view session_id,
                                      std::string_view prompt) {
  return request_line(id, "session/prompt", [&](korvel::json::Writer& w) {
    w.begin_object();
    w.member("sessionId", session_id);
    w.key("prompt");
    // The prompt is a list of content blocks; the whole text goes in as a single block of type
    // "text".
    w.begin_array();
    w.begin_object();
    w.member("type", "text");
    w.member("text", prompt);
    w.end_object();
    w.end_array();
    w.end_object();
  });
}

std::string build_permission_reply(const Json& request_id, std::string_view option_id) {
  return permission_answer(request_id, [option_id](korvel::json::Writer& w) {
    w.member("outcome", "selected");
    w.member("optionId", option_id);
  });
}

std::string build_permission_cancelled(const Json& request_id) {
  return permission_answer(request_id,
                           [](korvel::json::Writer& w) { w.member("outcome", "cancelled"); });
}

std::optional<std::string> find_permission_option(const Json& options, std::string_view kind) {
  if (!options.is_array()) return std::nullopt;
  for (const auto& o : options) {
    if (!o.is_object()) continue;
    auto k = o.find("kind");
    // The type is tested before get_ref, which throws when the value is not a string. An option
    // with a missing or non-text kind is passed over.
    if (k == o.end() || !k->is_string() || k->get_ref<const std::string&>() != kind) continue;
    auto id = o.find("optionId");
    if (id != o.end() && id->is_string()) return id->get<std::string>();
    // The search ends at the first match even if its id is unusable; a later option of the same
    // kind is not tried.
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> choose_permission_option(const Json& params) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find("options");
  if (it == params.end() || !it->is_array()) return std::nullopt;
  const Json& options = *it;
  // A nullopt from this lookup, whether no such kind exists or its id is no text, moves on to
  // allow_once. With only "reject_once" (id "no") and "other" (id "o") offered, both lookups fail
  // and the first option's "no" is returned below.
  if (auto o = find_permission_option(options, "allow_always")) return o;
  if (auto o = find_permission_option(options, "allow_once")) return o;
  // Emptiness must be tested first, as indexing a const JSON array past its end is undefined.
  if (options.empty() || !options[0].is_object()) return std::nullopt;
  auto id = options[0].find("optionId");
  if (id != options[0].end() && id->is_string()) return id->get<std::string>();
  return std::nullopt;
}

std::optional<std::string> extract_acp_session_id(const Json& result) {
  if (!result.is_object()) return std::nullopt;
  auto it = result.find("sessionId");
  // The fallback depends on absence, not on type: {"sessionId":5,"session_id":"b"} finds the 5,
  // skips "session_id" and ends as nullopt.
  if (it == result.end()) it = result.find("session_id");
  if (it == result.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_acp_permission_request(const Json& frame) { return agent::is_permission_request(frame); }

}  // namespace korvel::grok
