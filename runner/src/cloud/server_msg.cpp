#include "cloud/server_msg.h"

#include <span>

#include "cloud/protocol_decode.h"
#include "util/json/dom.h"
#include "util/json/util_types.h"

namespace korvel::cloud {

namespace {

using json::Fields;
using json::Presence;

// Optional fields come in two sorts: `optional` ones must still hold their
// place in the array form, `defaulted` ones may be left off its end.
Status decode_variant(std::size_t variant, json::Decoder& body, ServerMsg& out) {
  switch (variant) {
    case 0:
      return detail::read_variant<ServerMsg::Welcome>(
          body, "struct variant ServerMsg::Welcome", out, [](Fields& f, ServerMsg::Welcome& m) {
            f.required("server_time", m.server_time);
            f.required("heartbeat_interval_secs", m.heartbeat_interval_secs);
            f.required("protocol_version", m.protocol_version);
            f.defaulted("latest_runner_version", m.latest_runner_version);
            f.defaulted("min_runner_version", m.min_runner_version);
          });
    case 1:
      return detail::read_variant<ServerMsg::Assign>(
          body, "struct variant ServerMsg::Assign", out, [](Fields& f, ServerMsg::Assign& m) {
            f.required("run_id", m.run_id);
            f.optional("work_item_id", m.work_item_id);
            f.required("prompt", m.prompt);
            f.optional("repo_url", m.repo_url);
            f.optional("repo_ref", m.repo_ref);
            f.optional("git_work_branch", m.git_work_branch);
            f.optional("expected_codex_model", m.expected_codex_model);
            f.field("approval_policy_overrides", Presence::kOptional, [&m](json::Decoder& d) {
              return detail::decode_optional_object(d, m.approval_policy_overrides);
            });
            f.optional("deadline", m.deadline);
          });
    case 2:
      return detail::read_variant<ServerMsg::Cancel>(body, "struct variant ServerMsg::Cancel", out,
                                                     [](Fields& f, ServerMsg::Cancel& m) {
                                                       f.required("run_id", m.run_id);
                                                       f.optional("reason", m.reason);
                                                     });
    case 3:
      return detail::read_variant<ServerMsg::Decide>(body, "struct variant ServerMsg::Decide", out,
                                                     [](Fields& f, ServerMsg::Decide& m) {
                                                       f.required("run_id", m.run_id);
                                                       f.required("approval_id", m.approval_id);
                                                       f.required("decision", m.decision);
                                                       f.optional("decided_by", m.decided_by);
                                                     });
    case 4:
      return detail::read_variant<ServerMsg::ConfigPush>(
          body, "struct variant ServerMsg::ConfigPush", out,
          [](Fields& f, ServerMsg::ConfigPush& m) {
            f.optional("approval_policy", m.approval_policy);
          });
    case 5:
      return detail::read_variant<ServerMsg::Ping>(
          body, "struct variant ServerMsg::Ping", out,
          [](Fields& f, ServerMsg::Ping& m) { f.required("ts", m.ts); });
    case 6:
      return detail::read_variant<ServerMsg::Revoke>(
          body, "struct variant ServerMsg::Revoke", out,
          [](Fields& f, ServerMsg::Revoke& m) { f.required("reason", m.reason); });
    case 7:
      return detail::read_variant<ServerMsg::RemoveRunner>(
          body, "struct variant ServerMsg::RemoveRunner", out,
          [](Fields& f, ServerMsg::RemoveRunner& m) {
            f.required("runner_id", m.runner_id);
            f.defaulted("reason", m.reason);
          });
    case 8:
      return detail::read_variant<ServerMsg::ResumeAck>(
          body, "struct variant ServerMsg::ResumeAck", out, [](Fields& f, ServerMsg::ResumeAck& m) {
            f.required("run_id", m.run_id);
            f.optional("last_seq", m.last_seq);
            f.required("status", m.status);
            f.optional("thread_id", m.thread_id);
          });
    case 9:
      return detail::read_variant<ServerMsg::ForceRefresh>(
          body, "struct variant ServerMsg::ForceRefresh", out,
          [](Fields& f, ServerMsg::ForceRefresh& m) {
            f.defaulted("reason", m.reason);
            f.defaulted("min_rtg", m.min_rtg);
          });
    case 10:
      return detail::read_variant<ServerMsg::ChatUserMessage>(
          body, "struct variant ServerMsg::ChatUserMessage", out,
          [](Fields& f, ServerMsg::ChatUserMessage& m) {
            f.required("chat_session_id", m.chat_session_id);
            f.required("message_id", m.message_id);
            f.required("content", m.content);
            f.defaulted("content_parts", m.content_parts);
            f.defaulted("local_thread_id", m.local_thread_id);
            f.defaulted("local_session_id", m.local_session_id);
            f.defaulted("cwd", m.cwd);
            f.defaulted("model", m.model);
          });
    case 11:
      return detail::read_variant<ServerMsg::ChatWarm>(
          body, "struct variant ServerMsg::ChatWarm", out, [](Fields& f, ServerMsg::ChatWarm& m) {
            f.required("chat_session_id", m.chat_session_id);
            f.defaulted("local_thread_id", m.local_thread_id);
            f.defaulted("local_session_id", m.local_session_id);
            f.defaulted("cwd", m.cwd);
            f.defaulted("mode", m.mode);
          });
    case 12:
      return detail::read_variant<ServerMsg::ChatCancel>(
          body, "struct variant ServerMsg::ChatCancel", out,
          [](Fields& f, ServerMsg::ChatCancel& m) {
            f.required("chat_session_id", m.chat_session_id);
            f.optional("reason", m.reason);
          });
    case 13:
      return detail::read_variant<ServerMsg::ChatClose>(
          body, "struct variant ServerMsg::ChatClose", out, [](Fields& f, ServerMsg::ChatClose& m) {
            f.required("chat_session_id", m.chat_session_id);
            f.optional("reason", m.reason);
          });
    case 14:
      return detail::read_variant<ServerMsg::ChatDecide>(
          body, "struct variant ServerMsg::ChatDecide", out,
          [](Fields& f, ServerMsg::ChatDecide& m) {
            f.required("chat_session_id", m.chat_session_id);
            f.required("approval_id", m.approval_id);
            f.required("local_approval_id", m.local_approval_id);
            f.required("decision", m.decision);
            f.optional("decided_by", m.decided_by);
          });
    default:
      return Err(Error("unreachable server message variant"));
  }
}

Status decode_server_msg(json::Decoder& d, ServerMsg& out) {
  const json::InternalTag descr{"type", "internally tagged enum ServerMsg",
                                std::span<const std::string_view>(kServerMsgTags)};
  return d.internally_tagged(descr, [&out](std::size_t variant, json::Decoder& body) {
    return decode_variant(variant, body, out);
  });
}

}  // namespace

std::string_view ServerMsg::tag() const { return kServerMsgTags[value.index()]; }

Result<ServerMsg> deserialize_server_msg(const nlohmann::json& value) {
  return detail::decode_parsed<ServerMsg>(value, decode_server_msg);
}

}  // namespace korvel::cloud
